// Serves the built page on loopback and drives it with Debian's Chromium.

import { createServer } from 'node:http'
import { mkdtemp, readFile, rm, mkdir } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { deflateSync } from 'node:zlib'
import { chromium } from 'playwright-core'
import { installFakeNative } from './fakeNative.js'

const here = fileURLToPath(new URL('.', import.meta.url))
const DIST = resolve(here, '..', 'dist')
export const SCREENSHOTS = resolve(process.env.PAGE_SCREENSHOTS || resolve(here, '..', '..', '..', 'build', 'page-screenshots'))

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
const WAIT_MS = 5000

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

function serveDist() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path))
    if (!file.startsWith(DIST + sep)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  return new Promise((resolveServer, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolveServer(server))
  })
}

/**
 * One browser and one server for a test file. `open()` gives a fresh tab with
 * the scripted native side; `check(page)` asserts that the tab raised no
 * script error and asked for nothing outside the served page.
 */
export async function startBrowser() {
  const server = await serveDist()
  const origin = `http://127.0.0.1:${server.address().port}`
  const profile = await mkdtemp(join(tmpdir(), 'marlix-page-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1000, height: 680 },
    deviceScaleFactor: 1,
    locale: 'zh-CN',
  })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin })
  const outside = []
  await context.route('**/*', (route) => {
    const url = route.request().url()
    if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue()
    outside.push(url)
    return route.abort()
  })
  await mkdir(SCREENSHOTS, { recursive: true })
  const problems = new WeakMap()

  return {
    origin,
    async open(nativeOptions = {}, { clock = false } = {}) {
      const page = await context.newPage()
      page.setDefaultTimeout(WAIT_MS)
      const seen = []
      problems.set(page, seen)
      page.on('pageerror', (error) => seen.push(`page error: ${error.message}`))
      page.on('console', (msg) => {
        if (msg.type() === 'error') seen.push(`console error: ${msg.text()}`)
      })
      if (clock) await page.clock.install()
      await page.addInitScript(installFakeNative, nativeOptions)
      await page.goto(`${origin}/index.html`)
      return page
    },
    check(page) {
      return { problems: problems.get(page) || [], outside: [...outside] }
    },
    async close() {
      await context.close()
      await new Promise((r) => server.close(r))
      await rm(profile, { recursive: true, force: true })
    },
  }
}

/** Resolves once no dialog or page animation is running. */
export async function settled(page) {
  await page.waitForFunction(() => {
    if (document.querySelector('.dlg-enter-active, .dlg-leave-active, .toast-enter-active')) return false
    const panel = document.querySelector('.page-panel')
    if (panel && (panel.classList.contains('is-hidden') || getComputedStyle(panel).opacity !== '1')) return false
    return ![...document.querySelectorAll('.tile')].some((t) => t.getAttribute('style'))
  })
  // One more frame so that the last transition step is painted.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
}

export async function screenshot(page, name) {
  await settled(page)
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) })
}

export const calls = (page, name) => page.evaluate((n) => window.__native.argsOf(n), name)
export const count = (page, name) => page.evaluate((n) => window.__native.count(n), name)
export const waitCount = (page, name, n) =>
  page.waitForFunction(([op, want]) => window.__native.count(op) === want, [name, n])

// ---- A small PNG writer for generated test pictures ------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  body.copy(out, 4)
  out.writeUInt32BE(crc32(body), 8 + data.length)
  return out
}

/** An RGB PNG of width × height whose pixel colours come from `colourAt(x, y)`. */
export function png(width, height, colourAt) {
  const raw = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1)
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colourAt(x, y)
      raw[row + 1 + x * 3] = r
      raw[row + 2 + x * 3] = g
      raw[row + 3 + x * 3] = b
    }
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header[8] = 8 // bit depth
  header[9] = 2 // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}
