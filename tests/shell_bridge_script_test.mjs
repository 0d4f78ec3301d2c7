// Runs the bridge's own scripts (printed by shell_script_dump) in a
// JavaScript context the way a window shell runs them: the page sees
// window.marlix.App with every operation, calls post messages, settlements
// resolve or reject with the exact text whatever it holds, and events reach
// their listeners.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import vm from 'node:vm'

const dump = JSON.parse(execFileSync(process.argv[2], { encoding: 'utf8' }))

function page() {
  const context = vm.createContext({ posted: [], console })
  context.window = context
  vm.runInContext(dump.bootstrap, context)
  return context
}

test('the page gets every operation and nothing else', () => {
  const w = page()
  assert.deepEqual(Object.keys(w.marlix.App).sort(), [...dump.names].sort())
  assert.equal(w.marlix.App.FormatDisk, undefined)
  assert.throws(() => {
    'use strict'
    w.marlix.App.Login = () => 1
  })
  vm.runInContext(dump.bootstrap, w) // a second run changes nothing
  assert.equal(typeof w.marlix.runtime.minimize, 'function')
})

test('settlements deliver the exact text as data', async () => {
  const w = page()
  const calls = dump.settles.map((_, i) => w.marlix.App.Bootstrap(i, 'x'))
  assert.deepEqual(JSON.parse(w.posted[0]), { id: 1, name: 'Bootstrap', args: [0, 'x'] })
  for (const s of dump.settles) vm.runInContext(s.script, w)
  // Values made in the page's context have its prototypes: compare as JSON.
  const outcomes = JSON.parse(JSON.stringify(await Promise.allSettled(calls)))
  dump.settles.forEach((s, i) => {
    if (s.ok) assert.deepEqual(outcomes[i], { status: 'fulfilled', value: s.value }, s.script)
    else assert.deepEqual(outcomes[i], { status: 'rejected', reason: s.value }, s.script)
  })
  assert.equal(w.hacked, undefined)
})

test('runtime: minimise is posted, events reach listeners until they unsubscribe', () => {
  const w = page()
  w.marlix.runtime.minimize()
  assert.deepEqual(JSON.parse(w.posted.at(-1)), { runtime: 'minimize' })
  const heard = []
  const off = w.marlix.runtime.on('tray-action', (value) => heard.push(value))
  vm.runInContext(dump.emit, w)
  off()
  vm.runInContext(dump.emit, w)
  assert.deepEqual(heard, ['show'])
})

// A document just big enough for the drag handler: elements with a parent,
// an own `--app-region` or none (custom properties inherit), and whether the
// element is a control.
function pageWithDocument() {
  const listeners = []
  class Element {
    constructor(parent = null, { region = null, control = false } = {}) {
      Object.assign(this, { parentElement: parent, region, control })
    }
    closest() {
      for (let el = this; el; el = el.parentElement) if (el.control) return el
      return null
    }
  }
  const computed = (el) => {
    for (let at = el; at; at = at.parentElement) if (at.region !== null) return at.region
    return ''
  }
  const context = vm.createContext({
    posted: [],
    console,
    Element,
    document: { addEventListener: (type, fn, capture) => listeners.push({ type, fn, capture }) },
    getComputedStyle: (el) => ({ getPropertyValue: (name) => (name === '--app-region' ? ` ${computed(el)} ` : '') }),
  })
  context.window = context
  vm.runInContext(dump.bootstrap, context)
  const press = (target, { button = 0, detail = 1 } = {}) => {
    for (const l of listeners) if (l.type === 'mousedown') l.fn({ button, detail, target })
  }
  return { w: context, Element, press, listeners }
}

test('a primary press on a drag region asks for a window move; controls, no-drag, other buttons and double clicks do not', () => {
  const { w, Element, press, listeners } = pageWithDocument()
  assert.ok(listeners.some((l) => l.type === 'mousedown' && l.capture === true), 'listens before the page does')
  const app = new Element()
  const bar = new Element(app, { region: 'drag' })
  const text = new Element(bar)
  const button = new Element(bar, { control: true })
  const icon = new Element(button)
  const nodrag = new Element(bar, { region: 'no-drag' })
  const inNodrag = new Element(nodrag)
  const cases = [
    ['the bar', bar, {}, true],
    ['text inside the bar', text, {}, true],
    ['the second press of a double click', text, { detail: 2 }, false],
    ['the secondary button', bar, { button: 2 }, false],
    ['the middle button', bar, { button: 1 }, false],
    ['a control in the bar', button, {}, false],
    ['an icon inside a control', icon, {}, false],
    ['a no-drag element in the bar', nodrag, {}, false],
    ['inside a no-drag element', inNodrag, {}, false],
    ['outside any region', app, {}, false],
    ['a target that is not an element', { parentElement: bar }, {}, false],
  ]
  for (const [label, target, options, moves] of cases) {
    w.posted.length = 0
    press(target, options)
    assert.deepEqual(w.posted.map((p) => JSON.parse(p)), moves ? [{ runtime: 'drag' }] : [], label)
  }
})
