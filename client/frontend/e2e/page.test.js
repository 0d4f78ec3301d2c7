// The built page in Chromium, driven through the scripted native side.

import { after, afterEach, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { calls, count, png, screenshot, settled, startBrowser, waitCount } from './harness.js'

let browser
let page

before(async () => {
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
})

afterEach(async () => {
  if (!page) return
  const { problems, outside } = browser.check(page)
  await page.close()
  page = undefined
  assert.deepEqual(problems, [], 'the page raised no script error')
  assert.deepEqual(outside, [], 'the page asked for nothing outside itself')
})

const tile = (title) => page.locator('.tile', { has: page.locator('.tile-title', { hasText: title }) })
const pageTitle = () => page.locator('.page-title')
const dialog = () => page.locator('.dialog')
const toast = () => page.locator('.toast')
const button = (name, scope = page) => scope.getByRole('button', { name, exact: true })

async function textOf(locator) {
  return (await locator.textContent()).trim()
}

async function waitText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor()
}

async function signIn() {
  await page.getByPlaceholder('用户名或邮箱').fill('xiaoming')
  await page.getByPlaceholder('至少 6 位').fill('secret')
  // Releasing Enter in the password field submits.
  await page.getByPlaceholder('至少 6 位').press('Enter')
  await tile('创建房间').waitFor()
}

async function openFromTile(title, shown) {
  const morphed = page.waitForFunction(
    (t) => [...document.querySelectorAll('.tile')].some((el) => el.textContent.includes(t) && /scale\(/.test(el.style.transform)),
    title,
  )
  await tile(title).click()
  await morphed
  await (typeof shown === 'string' ? waitText(pageTitle(), shown) : shown.waitFor())
  await settled(page)
}

async function inRoomAsHost() {
  page = await browser.open({ loggedIn: true, autoCreate: '1' })
  await tile('返回房间').waitFor()
  await openFromTile('返回房间', page.locator('.room-id'))
}

describe('signing in and hosting', () => {
  it('signs in, creates a room, copies its address and dissolves it', async () => {
    page = await browser.open()
    await page.locator('.auth-card').waitFor()
    await waitText(page.locator('.auth-foot'), '服务端在线')
    await screenshot(page, '01-sign-in')

    await page.getByPlaceholder('用户名或邮箱').fill('  xiaoming ')
    await page.getByPlaceholder('至少 6 位').fill('wrong')
    await page.getByPlaceholder('至少 6 位').press('Enter')
    await waitText(page.locator('.auth-msg'), '账号或密码错误')
    await signIn()
    assert.deepEqual((await calls(page, 'Login'))[1], ['xiaoming', 'secret', true])
    assert.equal(await page.getByPlaceholder('至少 6 位').count(), 0)
    assert.equal(await textOf(page.locator('.user-chip-name')), '小明')
    await screenshot(page, '02-home')

    await openFromTile('创建房间', '创建房间')
    await screenshot(page, '03-create')
    await page.getByPlaceholder('例如：消逝的光芒 双人').fill('  周末 双人 ')
    await page.getByPlaceholder('如 25565（可留空）').fill('25565')
    await button('创建房间', page.locator('.page-panel')).click()
    await waitText(pageTitle(), '周末 双人')
    assert.deepEqual(await calls(page, 'CreateRoom'), [['周末 双人', 'generic', false, 25565, 0]])
    assert.equal(await textOf(page.locator('.room-id')), '5DBE48')
    assert.equal(await textOf(page.locator('.addr')), '127.0.0.1:40123')
    assert.equal(await page.locator('.member').count(), 3)
    assert.equal(await page.getByRole('button', { name: '踢出' }).count(), 2)
    await waitText(page.locator('.chip--accent'), '延迟 38 ms')
    await screenshot(page, '04-room-host')

    await button('复制').click()
    await button('已复制').waitFor()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '127.0.0.1:40123')
    await button('复制').waitFor() // back after 1.4 s

    await button('解散房间').click()
    await waitText(dialog(), '解散后房间里所有人会立即断开')
    await screenshot(page, '05-leave-dialog')
    await button('确定解散').click()
    await page.locator('.page-layer').waitFor({ state: 'detached' })
    assert.equal(await count(page, 'LeaveRoom'), 1)
    await tile('加入房间').waitFor()
    assert.equal(await page.locator('.tile').count(), 2)
  })

  it('registers with a code handed back by the service', async () => {
    page = await browser.open()
    await page.getByRole('tab', { name: '注册' }).click()
    // The field takes no more than the ten characters a user name may have.
    const username = page.getByPlaceholder('3-10 位英文或数字，可用它登录')
    await username.pressSequentially('abcdefghijklmnop')
    assert.equal(await username.inputValue(), 'abcdefghij')
    await username.fill(' abc ')
    await page.getByPlaceholder('you@example.com').fill('abc@mail.cn')
    await button('发送验证码').click()
    await waitText(page.locator('.auth-msg'), '未配置邮件服务，验证码：482913')
    assert.equal(await page.getByPlaceholder('6 位验证码').inputValue(), '482913')
    await waitText(page.locator('.code-btn'), 's 后重发')
    assert.equal(await page.locator('.code-btn').isDisabled(), true)
    await page.getByPlaceholder('至少 6 位').fill('secret')
    await screenshot(page, '06-register')
    await button('注册并登录').click()
    await tile('创建房间').waitFor()
    assert.deepEqual(await calls(page, 'Register'), [['abc', 'abc@mail.cn', 'secret', '482913']])
  })
})

describe('joining', () => {
  it('joins a listed room from the join page', async () => {
    page = await browser.open({ loggedIn: true })
    await openFromTile('加入房间', '加入房间')
    await waitText(page.locator('.rl-row'), '消逝的光芒 双人')
    const rows = () => page.locator('.rl-row .rl-name').allTextContents()
    assert.deepEqual(await rows(), ['消逝的光芒 双人', '未命名房间'])
    await screenshot(page, '07-join')
    await button('我的世界', page.locator('.list-tabs')).click()
    assert.deepEqual(await rows(), ['生存服 1.20'])
    await button('加入', page.locator('.rl-row')).click()
    await waitText(pageTitle(), '生存服 1.20')
    assert.deepEqual(await calls(page, 'JoinRoom'), [['MC2024']])
    await waitText(toast(), '联机地址可以连通')
    assert.equal(await page.getByRole('button', { name: '踢出' }).count(), 0)
    await button('离开房间').waitFor()
  })
})

describe('room state', () => {
  it('a failed room refresh closes the settings page and shows the error', async () => {
    await inRoomAsHost()
    await page.getByRole('button', { name: '设置' }).click()
    await waitText(pageTitle(), '设置')
    await page.evaluate(() => window.__native.override('RoomState', { reject: '房间已解散' }))
    await toast().filter({ hasText: '房间已解散' }).waitFor({ timeout: 10000 }) // the next 4-second poll
    await page.locator('.page-layer').waitFor({ state: 'detached' })
    await tile('创建房间').waitFor()
  })

  it('moderation dialogs: profile card, kick, ban and the ban list', async () => {
    await inRoomAsHost()
    await page.locator('.m-name', { hasText: 'Ann' }).click()
    await waitText(page.locator('.card-bio'), '晚上八点后在线')
    assert.deepEqual(await calls(page, 'UserProfile'), [['ann']])
    await screenshot(page, '09-profile-card')
    await button('关闭', dialog()).click()
    await dialog().waitFor({ state: 'detached' })

    const annRow = page.locator('.member', { hasText: 'Ann' })
    await button('踢出', annRow).click()
    await waitText(dialog(), '把 Ann 踢出房间？')
    await screenshot(page, '10-kick-dialog')
    await button('取消', dialog()).click()
    await dialog().waitFor({ state: 'detached' })

    await button('封禁', annRow).click()
    await waitText(dialog(), '是否将 Ann 封禁于本房间？')
    await screenshot(page, '11-ban-dialog')
    await button('确定封禁').click()
    await annRow.waitFor({ state: 'detached' })
    assert.deepEqual(await calls(page, 'BanInRoom'), [['5DBE48', 'ann']])

    await button('封禁列表').click()
    await waitText(page.locator('.dlg-title'), '封禁列表（2）')
    await screenshot(page, '12-ban-list')
    await button('解除封禁', page.locator('.row', { hasText: 'Spammer' })).click()
    await waitText(page.locator('.dlg-title'), '封禁列表（1）')
    assert.deepEqual(await calls(page, 'UnbanInRoom'), [['5DBE48', 'spam']])
  })
})

describe('late room answers', () => {
  const hold = (name) => page.evaluate((n) => window.__native.override(n, { hold: true, once: true }), name)
  const release = (name, answer) => page.evaluate(([n, a]) => window.__native.release(n, a), [name, answer])
  const waitHeld = (name) => page.waitForFunction((n) => window.__native.holding(n) === 1, name)
  const tileTitles = () => page.locator('.tile-title').allTextContents()

  async function leave() {
    await button('解散房间').click()
    await button('确定解散').click()
    await tile('加入房间').waitFor()
  }

  async function logOut() {
    await page.getByRole('button', { name: '设置' }).click()
    await waitText(pageTitle(), '设置')
    await button('退出登录').click()
    await page.locator('.auth-card').waitFor()
  }

  const cases = [
    {
      name: 'the room left, then its refresh succeeds',
      lose: leave,
      answer: undefined, // the room as it stood when asked
      async check() {
        assert.deepEqual(await tileTitles(), ['创建房间', '加入房间'])
        // The next poll has no room to refresh, so it cannot fail either.
        const asked = await count(page, 'RoomState')
        const pings = await count(page, 'PingRelay')
        await page.waitForFunction((n) => window.__native.count('PingRelay') > n, pings, { timeout: 10000 })
        assert.equal(await count(page, 'RoomState'), asked)
        assert.equal(await toast().count(), 0)
      },
    },
    {
      name: 'the room left and another joined, then the old refresh fails',
      async lose() {
        await leave()
        await openFromTile('加入房间', '加入房间')
        await button('我的世界', page.locator('.list-tabs')).click()
        await button('加入', page.locator('.rl-row')).click()
        await waitText(pageTitle(), '生存服 1.20')
      },
      answer: { reject: '房间已解散' },
      async check() {
        assert.equal(await page.locator('.page-layer').count(), 1, 'the joined room stays open')
        assert.equal(await textOf(pageTitle()), '生存服 1.20')
        assert.equal(await textOf(page.locator('.room-id')), 'MC2024')
        assert.equal(await toast().filter({ hasText: '房间已解散' }).count(), 0)
      },
    },
    {
      name: 'logged out, then the refresh fails',
      lose: logOut,
      answer: { reject: '你不在房间里' },
      async check() {
        assert.equal(await page.locator('.auth-msg').count(), 0)
        assert.equal(await page.locator('.page-layer').count(), 0)
      },
    },
    {
      name: 'logged out, then the refresh succeeds',
      lose: logOut,
      answer: undefined,
      async check() {
        assert.equal(await page.locator('.page-layer').count(), 0)
        const asked = await count(page, 'RoomState')
        await signIn()
        assert.deepEqual(await tileTitles(), ['创建房间', '加入房间'])
        // Nor does a room brought back show up later as a failed refresh.
        const pings = await count(page, 'PingRelay')
        await page.waitForFunction((n) => window.__native.count('PingRelay') > n, pings, { timeout: 10000 })
        assert.equal(await count(page, 'RoomState'), asked)
        assert.equal(await toast().count(), 0)
      },
    },
  ]

  for (const c of cases) {
    it(`ignores a room refresh answered after ${c.name}`, async () => {
      await inRoomAsHost()
      await hold('RoomState')
      await button('刷新状态').click()
      await waitHeld('RoomState')
      await c.lose()
      await release('RoomState', c.answer)
      await settled(page)
      await c.check()
    })
  }

  it('logging out forgets the room at once: no refresh runs while the log-out is out', async () => {
    await inRoomAsHost()
    await hold('Logout')
    await page.getByRole('button', { name: '设置' }).click()
    await waitText(pageTitle(), '设置')
    await button('退出登录').click()
    await waitHeld('Logout')
    const asked = await count(page, 'RoomState')
    const pings = await count(page, 'PingRelay')
    await page.waitForFunction((n) => window.__native.count('PingRelay') > n, pings, { timeout: 10000 })
    assert.equal(await count(page, 'RoomState'), asked)
    await release('Logout')
    await page.locator('.auth-card').waitFor()
    await settled(page)
    assert.equal(await page.locator('.auth-msg').count(), 0)
    assert.equal(await count(page, 'LeaveRoom'), 0)
  })
})

describe('dialogs', () => {
  it('the update dialog dismissed with "稍后" opens again at the next check, over the sign-in card', async () => {
    const update = { current: '4.6.4', latest: '4.7.0', url: '/v1/client/download', notes: '修复房间列表刷新\n托盘菜单更稳定', hasNew: true }
    page = await browser.open({ update }, { clock: true })
    await waitText(dialog(), '当前版本 4.6.4，最新版本 4.7.0。')
    assert.equal(await page.locator('.auth-card').isVisible(), true)
    await screenshot(page, '13-update-dialog')
    await button('稍后').click()
    await dialog().waitFor({ state: 'detached' })
    await page.clock.runFor(600000)
    await waitText(dialog(), '发现新版本')
    assert.equal(await count(page, 'CheckUpdate'), 2)
  })

  it('the close dialog keeps the focus, and a remembered "tray" hides at once from then on', async () => {
    page = await browser.open({ loggedIn: true })
    await tile('创建房间').waitFor()
    await button('关闭').click()
    await waitText(dialog(), '隐藏到任务栏')
    await screenshot(page, '14-close-dialog')
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab')
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('.dialog')), true, `Tab ${i + 1} stays in the dialog`)
    }
    await page.getByText('本次启动不再提示（记住这次的选择）').click()
    await button('确定').click()
    await dialog().waitFor({ state: 'detached' })
    assert.equal(await count(page, 'HideToTray'), 1)
    await button('关闭').click()
    await waitCount(page, 'HideToTray', 2)
    assert.equal(await page.locator('.overlay').count(), 0)

    await page.reload()
    await tile('创建房间').waitFor()
    await button('关闭').click()
    await waitText(dialog(), '关闭主程序')
    assert.equal(await count(page, 'HideToTray'), 0)
  })

  it('answers "tray-action": show restores, quit quits, anything else is ignored', async () => {
    page = await browser.open()
    await page.locator('.auth-card').waitFor()
    await page.waitForFunction(() => window.__native.count('Bootstrap') === 1)
    await page.evaluate(() => window.__native.emit('tray-action', 'show'))
    await waitCount(page, 'ShowFromTray', 1)
    await page.evaluate(() => window.__native.emit('tray-action', 'hide'))
    await page.evaluate(() => window.__native.emit('tray-action', 'quit'))
    await waitCount(page, 'QuitApp', 1)
    assert.equal(await count(page, 'ShowFromTray'), 1)
    assert.equal(await count(page, 'HideToTray'), 0)
  })

  it('Escape closes the close dialog first, then the page with its shrink', async () => {
    page = await browser.open({ loggedIn: true })
    await openFromTile('加入房间', '加入房间')
    await button('关闭').click()
    await dialog().waitFor()
    await page.keyboard.press('Escape')
    await dialog().waitFor({ state: 'detached' })
    assert.equal(await page.locator('.page-panel').isVisible(), true)
    const shrank = page.waitForFunction(() => /scale\(/.test(document.querySelector('.page-panel')?.style.transform || ''))
    await page.keyboard.press('Escape')
    await shrank
    await page.locator('.page-layer').waitFor({ state: 'detached' })
    assert.equal(await count(page, 'HideToTray') + (await count(page, 'QuitApp')), 0)
  })
})

describe('settings', () => {
  async function openSettings() {
    page = await browser.open({ loggedIn: true })
    await tile('创建房间').waitFor()
    await page.getByRole('button', { name: '设置' }).click()
    await waitText(pageTitle(), '设置')
    await page.locator('.bio-link', { hasText: '周末常在线' }).waitFor()
  }

  it('shows the identity and turns a chosen landscape picture into a 256 x 256 JPEG', async () => {
    await openSettings()
    assert.equal(await textOf(page.locator('.id-email')), 'xi****ng@mail.cn')
    await screenshot(page, '08-settings')

    // Red, green and blue stripes: only the green middle is the centred square.
    const picture = png(600, 300, (x) => (x < 150 ? [255, 0, 0] : x < 450 ? [0, 200, 0] : [0, 0, 255]))
    const chooser = page.locator('input[type="file"]')
    const file = { name: 'wide.png', mimeType: 'image/png', buffer: picture }
    await chooser.setInputFiles(file)
    await waitCount(page, 'SaveProfile', 1)
    const [[name, dataUrl]] = await calls(page, 'SaveProfile')
    assert.equal(name, '小明')
    assert.match(dataUrl, /^data:image\/jpeg;base64,/)
    const decoded = await page.evaluate(async (url) => {
      const img = new Image()
      img.src = url
      await img.decode()
      const canvas = document.createElement('canvas')
      canvas.width = img.naturalWidth
      canvas.height = img.naturalHeight
      const ctx = canvas.getContext('2d')
      ctx.drawImage(img, 0, 0)
      const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3))
      return { width: img.naturalWidth, height: img.naturalHeight, left: at(3, 128), middle: at(128, 128), right: at(252, 128) }
    }, dataUrl)
    assert.equal(decoded.width, 256)
    assert.equal(decoded.height, 256)
    for (const [where, [r, g, b]] of Object.entries({ left: decoded.left, middle: decoded.middle, right: decoded.right })) {
      assert.ok(g > 150 && r < 60 && b < 60, `${where} edge of the avatar is green, got ${r},${g},${b}`)
    }
    await page.waitForFunction((url) => document.querySelector('.id-avatar img')?.src === url, dataUrl)
    assert.equal(await page.locator('.user-chip-avatar img').getAttribute('src'), dataUrl)

    await chooser.setInputFiles(file) // the same file again runs the steps again
    await waitCount(page, 'SaveProfile', 2)

    // Made inside the page: sending 9 MiB through the browser protocol takes
    // longer than a step may on a busy machine.
    await chooser.evaluate((input) => {
      const files = new DataTransfer()
      files.items.add(new File([new Uint8Array(9 * 1024 * 1024)], 'huge.png', { type: 'image/png' }))
      input.files = files.files
      input.dispatchEvent(new Event('change', { bubbles: true }))
    })
    await waitText(toast(), '图片太大了（超过 8MB）')
    assert.equal(await count(page, 'SaveProfile'), 2)
  })

  it('Escape while editing the bio closes the settings page without saving', async () => {
    await openSettings()
    await page.locator('.bio-link').click()
    await page.getByPlaceholder('最多 50 字').fill('改过的简介')
    await page.keyboard.press('Escape')
    await page.locator('.page-layer').waitFor({ state: 'detached' })
    assert.equal(await count(page, 'SetBio'), 0)
  })

  it('the update dialog opening over a bio being edited saves nothing; the edit goes on after it', async () => {
    page = await browser.open({ loggedIn: true }, { clock: true })
    await tile('创建房间').waitFor()
    await page.getByRole('button', { name: '设置' }).click()
    await page.locator('.bio-link', { hasText: '周末常在线' }).click()
    const bio = page.getByPlaceholder('最多 50 字')
    await bio.fill('晚上八')
    const update = { current: '4.6.4', latest: '4.7.0', url: '/v1/client/download', notes: '', hasNew: true }
    await page.evaluate((u) => window.__native.override('CheckUpdate', { resolve: u }), update)
    await page.clock.runFor(600000) // the ten-minute check
    await waitText(dialog(), '发现新版本')
    await settled(page)
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('.dialog')), true, 'the dialog took the focus')
    assert.equal(await count(page, 'SetBio'), 0)

    await button('稍后').click()
    await dialog().waitFor({ state: 'detached' })
    assert.equal(await bio.inputValue(), '晚上八')
    assert.equal(await bio.evaluate((el) => el === document.activeElement), true, 'the field has the focus back')
    await bio.pressSequentially('点后')
    await bio.press('Enter')
    await page.locator('.bio-link', { hasText: '晚上八点后' }).waitFor()
    assert.deepEqual(await calls(page, 'SetBio'), [['晚上八点后']])
  })

  it('the bio takes 50 characters, an emoji counting as one', async () => {
    await openSettings()
    await page.locator('.bio-link').click()
    const bio = page.getByPlaceholder('最多 50 字')
    await bio.fill('')
    await page.keyboard.insertText('😀'.repeat(30))
    assert.equal(await bio.inputValue(), '😀'.repeat(30))
    await waitText(page.locator('.counter'), '30/50')
    await page.keyboard.insertText('好'.repeat(25)) // a paste keeps what fits
    const full = '😀'.repeat(30) + '好'.repeat(20)
    assert.equal(await bio.inputValue(), full)
    await page.keyboard.type('x')
    assert.equal(await bio.inputValue(), full)
    await waitText(page.locator('.counter'), '50/50')
    await bio.press('Enter')
    await waitCount(page, 'SetBio', 1)
    assert.deepEqual(await calls(page, 'SetBio'), [[full]])
  })

  it('the bio limit waits for an input method to commit, then keeps what fits', async () => {
    await openSettings()
    await page.locator('.bio-link').click()
    const bio = page.getByPlaceholder('最多 50 字')
    await bio.fill('')
    await page.keyboard.insertText('a'.repeat(48))
    const ime = await page.context().newCDPSession(page)
    await ime.send('Input.imeSetComposition', { text: 'wansh', selectionStart: 5, selectionEnd: 5 })
    assert.equal(await bio.inputValue(), `${'a'.repeat(48)}wansh`, 'the text being composed stays whole')
    await ime.send('Input.insertText', { text: '晚上好' })
    assert.equal(await bio.inputValue(), `${'a'.repeat(48)}晚上`)
    await waitText(page.locator('.counter'), '50/50')
  })

  it('edits the bio, checks for updates and opens the blacklist', async () => {
    await openSettings()
    await page.locator('.bio-link').click()
    const bio = page.getByPlaceholder('最多 50 字')
    await bio.fill('  只玩生存  ')
    await waitText(page.locator('.counter'), '8/50')
    await bio.press('Enter')
    await page.locator('.bio-link', { hasText: '只玩生存' }).waitFor()
    assert.deepEqual(await calls(page, 'SetBio'), [['只玩生存']])

    const check = button('检查更新')
    await check.click()
    await button('已是最新').waitFor()
    await page.mouse.move(5, 670)
    await button('检查更新').waitFor()

    await button('黑名单').click()
    await waitText(pageTitle(), '黑名单')
    await waitText(page.locator('.row'), '捣蛋鬼')
    assert.deepEqual(await page.locator('.row .chip').allTextContents(), ['永久', '房间 A1B2C3'])
    await screenshot(page, '15-blacklist')
    await button('解除', page.locator('.row', { hasText: 'eve' })).click()
    await page.locator('.row', { hasText: 'eve' }).waitFor({ state: 'detached' })
    assert.deepEqual(await calls(page, 'RemoveBlacklist'), [['eve', 'room', 'A1B2C3']])
  })
})

describe('frame', () => {
  it('marks the top bar as the drag region and its controls as no-drag', async () => {
    page = await browser.open({ loggedIn: true })
    await tile('创建房间').waitFor()
    await button('关闭').click()
    await dialog().waitFor()
    const regions = await page.evaluate(() => {
      const region = (selector) => getComputedStyle(document.querySelector(selector)).getPropertyValue('--app-region').trim()
      return {
        topbar: region('.topbar'),
        brand: region('.brand-name'),
        settings: region('.gear'),
        minimise: region('.win-btn'),
        overlay: region('.overlay'),
      }
    })
    assert.deepEqual(regions, { topbar: 'drag', brand: 'drag', settings: 'no-drag', minimise: 'no-drag', overlay: 'no-drag' })
  })

  it('without a bridge the sign-in card says so, over a red footer', async () => {
    page = await browser.open({ noBridge: true })
    await waitText(page.locator('.auth-msg'), '还没有连上本地服务')
    await waitText(page.locator('.auth-foot'), '连不上服务端')
    const dot = await page.locator('.dot').evaluate((el) => getComputedStyle(el).backgroundColor)
    assert.equal(dot, 'rgb(255, 122, 138)')
    await screenshot(page, '16-no-bridge')
    await button('最小化').click() // nothing to minimise with: nothing happens
    assert.equal(await page.locator('.toast').count(), 0)
  })
})
