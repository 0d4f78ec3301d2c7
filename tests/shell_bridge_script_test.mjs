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
