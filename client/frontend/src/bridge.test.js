import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from './bridge.js'
import { NOT_CONNECTED, errorText, minimizeWindow, onShellEvent } from './bridge.js'

afterEach(() => {
  delete window.marlix
})

describe('operation wrappers', () => {
  it.each([
    ['no bridge at all', undefined],
    ['a bridge without App', { runtime: {} }],
    ['an App without the operation', { App: {} }],
  ])('reject with the not-connected sentence for %s', async (_, value) => {
    window.marlix = value
    await expect(bridge.Bootstrap()).rejects.toThrow(NOT_CONNECTED)
  })

  it('looks the bridge up at call time, so a late bridge is used', async () => {
    await expect(bridge.PingRelay()).rejects.toThrow(NOT_CONNECTED)
    window.marlix = { App: { PingRelay: vi.fn(async () => 12) } }
    await expect(bridge.PingRelay()).resolves.toBe(12)
  })

  it('passes arguments in order and hands back the native result', async () => {
    const CreateRoom = vi.fn(async () => ({ id: 'R1' }))
    const AddBlacklist = vi.fn(async () => null)
    window.marlix = { App: { CreateRoom, AddBlacklist } }
    await expect(bridge.CreateRoom('n', 'mc', true, 25565, 0)).resolves.toEqual({ id: 'R1' })
    await bridge.AddBlacklist('bob', 'perm', 'R1')
    expect(CreateRoom).toHaveBeenCalledWith('n', 'mc', true, 25565, 0)
    expect(AddBlacklist).toHaveBeenCalledWith('bob', 'perm', 'R1')
  })

  it('passes a native rejection text through unchanged', async () => {
    window.marlix = { App: { JoinRoom: () => Promise.reject('房间不存在') } }
    await expect(bridge.JoinRoom('X')).rejects.toBe('房间不存在')
  })

  it('turns a synchronous throw into a rejection', async () => {
    window.marlix = {
      App: {
        Logout: () => {
          throw new Error('boom')
        },
      },
    }
    await expect(bridge.Logout()).rejects.toThrow('boom')
  })
})

describe('runtime', () => {
  it.each([
    ['missing runtime', {}],
    ['throwing runtime', { runtime: { minimize: () => { throw new Error('x') }, on: () => { throw new Error('x') } } }],
  ])('is quietly skipped with a %s', (_, value) => {
    window.marlix = value
    expect(() => minimizeWindow()).not.toThrow()
    const off = onShellEvent('tray-action', () => {})
    expect(typeof off).toBe('function')
    expect(() => off()).not.toThrow()
  })

  it('subscribes and unsubscribes through the runtime', () => {
    const unsubscribe = vi.fn()
    const on = vi.fn(() => unsubscribe)
    const minimize = vi.fn()
    window.marlix = { runtime: { on, minimize } }
    const callback = () => {}
    const off = onShellEvent('tray-action', callback)
    expect(on).toHaveBeenCalledWith('tray-action', callback)
    off()
    expect(unsubscribe).toHaveBeenCalledOnce()
    minimizeWindow()
    expect(minimize).toHaveBeenCalledOnce()
  })
})

describe('errorText', () => {
  it.each([
    ['a native text', '房间已解散', '房间已解散'],
    ['an empty native text', '', '操作失败'],
    ['an error raised by the page', new Error(NOT_CONNECTED), NOT_CONNECTED],
    ['an error without a message', new Error(''), '操作失败'],
    ['no value', undefined, '操作失败'],
    ['a plain object with a message', { message: '网络错误' }, '网络错误'],
    ['a number', 42, '操作失败'],
  ])('%s', (_, failure, text) => {
    expect(errorText(failure, '操作失败')).toBe(text)
  })
})
