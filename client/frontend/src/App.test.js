import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from './App.vue'
import { TOO_LARGE } from './avatar.js'

// Decoding pictures needs a real browser (the browser suite covers it); here
// the picture step keeps only its size check.
vi.mock('./avatar.js', async (importOriginal) => {
  const actual = await importOriginal()
  return {
    ...actual,
    avatarFromFile: vi.fn(async (file) => {
      if (file.size > actual.AVATAR_MAX_BYTES) throw new Error(actual.TOO_LARGE)
      return 'data:image/jpeg;base64,AAAA'
    }),
  }
})

const OPERATIONS = [
  'AddBlacklist', 'BanInRoom', 'Blacklist', 'Bootstrap', 'CheckUpdate', 'CreateRoom', 'GetProfile',
  'HideToTray', 'JoinRoom', 'KickMember', 'LeaveRoom', 'ListRooms', 'Login', 'Logout', 'PingRelay',
  'QuitApp', 'Register', 'RemoveBlacklist', 'RoomBanList', 'RoomState', 'SaveName', 'SaveProfile',
  'SendEmailCode', 'SetBio', 'ShowFromTray', 'UnbanInRoom', 'UpgradeSelf', 'UserProfile',
]

function bootView(fields = {}) {
  return {
    version: '4.6.4', autoOpen: '', autoCreate: '', nickname: '小明', email: 'abcdef@mail.cn',
    loggedIn: false, elevated: false, online: true, ...fields,
  }
}

function roomView(fields = {}) {
  return {
    id: '5DBE48', name: '双人', kind: 'generic', host: '小明', private: false,
    virtualAddress: '127.0.0.1:40123', gamePort: 25565, joinPort: 40123, isHost: true, latencyMs: 0,
    members: [
      { user: 'xm', name: '小明', host: true, avatar: '' },
      { user: 'bob', name: 'Bob', host: false, avatar: '' },
      { user: '', name: '无名', host: false, avatar: '' },
    ],
    ...fields,
  }
}

/** Installs a bridge whose operations are mocks; `overrides` replaces single operations. */
function installBridge(overrides = {}) {
  const defaults = {
    Bootstrap: async () => bootView(),
    CheckUpdate: async () => ({ current: '4.6.4', latest: '4.6.4', url: '', notes: '', hasNew: false }),
    PingRelay: async () => 30,
    GetProfile: async () => ({ username: 'xm', name: '小明', bio: '', avatarUrl: '', avatarPath: '', avatarData: '' }),
    ListRooms: async () => [],
    CreateRoom: async () => roomView(),
    JoinRoom: async (id) => roomView({ id, isHost: false, host: 'Bob' }),
    RoomState: async () => roomView(),
    SendEmailCode: async () => ({ sent: true, devCode: '', hint: '' }),
  }
  const App = {}
  for (const name of OPERATIONS) App[name] = vi.fn(overrides[name] ?? defaults[name] ?? (async () => null))
  const listeners = {}
  const runtime = {
    minimize: vi.fn(),
    on: vi.fn((event, callback) => {
      ;(listeners[event] ||= []).push(callback)
      return () => {}
    }),
  }
  window.marlix = { App, runtime }
  return { App, runtime, emit: (event, ...args) => listeners[event]?.forEach((cb) => cb(...args)) }
}

const signedIn = (fields = {}) => async () => bootView({ loggedIn: true, ...fields })

async function start() {
  const wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

function button(wrapper, text) {
  const found = wrapper.findAll('button').filter((b) => b.text().trim() === text)
  if (found.length === 0) throw new Error(`no button "${text}"`)
  return found[found.length - 1]
}

const hasButton = (wrapper, text) => wrapper.findAll('button').some((b) => b.text().trim() === text)

function field(wrapper, placeholder) {
  return wrapper.find(`input[placeholder="${placeholder}"]`)
}

async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

async function openTile(wrapper, title) {
  const tile = wrapper.findAll('.tile').find((t) => t.find('.tile-title').text() === title)
  await tile.trigger('click')
  await flushPromises()
}

async function openSettings(wrapper) {
  await wrapper.find('button[title="设置"]').trigger('click')
  await advance(240) // an open page first shrinks away
}

let wrapper
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.marlix
  vi.useRealTimers()
})

describe('sign-in card', () => {
  it.each([
    ['two characters', 'ab'],
    ['eleven characters', 'abcdefghijk'],
    ['a non-ASCII letter', 'abcé'],
    ['a Chinese character', '小明abc'],
    ['an inner space', 'ab cd'],
  ])('refuses a username with %s and calls nothing', async (_, username) => {
    const { App } = installBridge()
    wrapper = await start()
    await button(wrapper, '注册').trigger('click')
    await field(wrapper, '3-10 位英文或数字，可用它登录').setValue(username)
    await button(wrapper, '注册并登录').trigger('click')
    await flushPromises()
    expect(wrapper.find('.auth-msg').text()).toBe('用户名只能是 3-10 位英文或数字')
    expect(App.Register).not.toHaveBeenCalled()
  })

  it('registers a trimmed three-letter username with the other fields as the card says', async () => {
    const { App } = installBridge()
    wrapper = await start()
    await button(wrapper, '注册').trigger('click')
    await field(wrapper, '3-10 位英文或数字，可用它登录').setValue('  abc  ')
    await field(wrapper, 'you@example.com').setValue(' a@b.cn ')
    await field(wrapper, '6 位验证码').setValue(' 123456 ')
    await field(wrapper, '至少 6 位').setValue(' pass word ')
    await field(wrapper, '至少 6 位').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(App.Register).toHaveBeenCalledWith('abc', 'a@b.cn', ' pass word ', '123456')
  })

  it('logs in with the trimmed account, the password as typed and the remember flag', async () => {
    const { App } = installBridge()
    wrapper = await start()
    await field(wrapper, '用户名或邮箱').setValue(' me ')
    await field(wrapper, '至少 6 位').setValue(' secret')
    await wrapper.find('input[type="checkbox"]').setValue(false)
    await button(wrapper, '登录').trigger('click')
    await flushPromises()
    expect(App.Login).toHaveBeenCalledWith('me', ' secret', false)
  })

  it('ignores a second submit while the first is out', async () => {
    let release
    const { App } = installBridge({ Login: () => new Promise((resolve) => (release = resolve)) })
    wrapper = await start()
    const submit = wrapper.findAll('button').find((b) => b.text() === '登录' && !b.attributes('role'))
    await submit.trigger('click')
    expect(submit.text()).toBe('请稍候…')
    expect(submit.attributes('disabled')).toBeDefined()
    await field(wrapper, '至少 6 位').trigger('keyup', { key: 'Enter' })
    expect(App.Login).toHaveBeenCalledTimes(1)
    release(null)
    await flushPromises()
    expect(submit.text()).toBe('登录')
  })

  it('stays on the card with an empty password and no message when the boot state still says signed out', async () => {
    const { App } = installBridge()
    wrapper = await start()
    await field(wrapper, '用户名或邮箱').setValue('me')
    await field(wrapper, '至少 6 位').setValue('secret')
    await button(wrapper, '登录').trigger('click')
    await flushPromises()
    expect(App.Bootstrap).toHaveBeenCalledTimes(2)
    expect(wrapper.find('.auth-card').exists()).toBe(true)
    expect(field(wrapper, '至少 6 位').element.value).toBe('')
    expect(field(wrapper, '用户名或邮箱').element.value).toBe('me')
    expect(wrapper.find('.auth-msg').exists()).toBe(false)
    expect(App.GetProfile).not.toHaveBeenCalled()
  })

  it('signs in: loads the profile, then the room list, and shows the tiles', async () => {
    let loggedIn = false
    const { App } = installBridge({
      Bootstrap: async () => bootView({ loggedIn }),
      Login: async () => {
        loggedIn = true
        return null
      },
    })
    wrapper = await start()
    await button(wrapper, '登录').trigger('click')
    await flushPromises()
    expect(App.GetProfile.mock.invocationCallOrder[0]).toBeLessThan(App.ListRooms.mock.invocationCallOrder[0])
    expect(wrapper.findAll('.tile').map((t) => t.find('.tile-title').text())).toEqual(['创建房间', '加入房间'])
    expect(wrapper.find('.user-chip-name').text()).toBe('小明')
  })

  it('shows a refused log-in in the card', async () => {
    installBridge({ Login: () => Promise.reject('账号或密码错误') })
    wrapper = await start()
    await button(wrapper, '登录').trigger('click')
    await flushPromises()
    expect(wrapper.find('.auth-msg').text()).toBe('账号或密码错误')
    expect(wrapper.find('.auth-msg').classes()).not.toContain('msg--ok')
  })

  it('refuses a code request without "@" and sends nothing', async () => {
    const { App } = installBridge()
    wrapper = await start()
    await button(wrapper, '注册').trigger('click')
    await field(wrapper, 'you@example.com').setValue('mail.cn')
    await button(wrapper, '发送验证码').trigger('click')
    await flushPromises()
    expect(wrapper.find('.auth-msg').text()).toBe('请先填写正确的邮箱')
    expect(App.SendEmailCode).not.toHaveBeenCalled()
  })

  it.each([
    ['mailed', { sent: true, devCode: '', hint: '' }, '验证码已发送到邮箱', ''],
    ['handed back', { sent: false, devCode: '123456', hint: '' }, '未配置邮件服务，验证码：123456', '123456'],
    ['handed back with a hint', { sent: false, devCode: '654321', hint: '测试环境' }, '测试环境', '654321'],
    ['neither mailed nor handed back', { sent: false, devCode: '', hint: '稍后再试' }, '稍后再试', ''],
  ])('a code %s: status and code field, then a 60 s countdown', async (_, answer, status, code) => {
    const { App } = installBridge({ SendEmailCode: async () => answer })
    wrapper = await start()
    await button(wrapper, '注册').trigger('click')
    await field(wrapper, 'you@example.com').setValue(' a@b.cn ')
    await button(wrapper, '发送验证码').trigger('click')
    await flushPromises()
    expect(App.SendEmailCode).toHaveBeenCalledWith('a@b.cn')
    const message = wrapper.find('.auth-msg')
    expect(message.text()).toBe(status)
    expect(message.classes()).toContain('msg--ok')
    expect(field(wrapper, '6 位验证码').element.value).toBe(code)
    const codeButton = wrapper.find('.code-btn')
    expect(codeButton.text()).toBe('60s 后重发')
    expect(codeButton.attributes('disabled')).toBeDefined()
    await advance(59000)
    expect(codeButton.text()).toBe('1s 后重发')
    await codeButton.trigger('click')
    expect(App.SendEmailCode).toHaveBeenCalledTimes(1)
    await advance(1000)
    expect(codeButton.text()).toBe('发送验证码')
    expect(codeButton.attributes('disabled')).toBeUndefined()
  })

  it('starts no countdown after a failed code request', async () => {
    installBridge({ SendEmailCode: () => Promise.reject('发送太频繁') })
    wrapper = await start()
    await button(wrapper, '注册').trigger('click')
    await field(wrapper, 'you@example.com').setValue('a@b.cn')
    await button(wrapper, '发送验证码').trigger('click')
    await flushPromises()
    expect(wrapper.find('.auth-msg').text()).toBe('发送太频繁')
    expect(wrapper.find('.code-btn').text()).toBe('发送验证码')
  })

  it('switching tabs empties the error but keeps the code status', async () => {
    installBridge()
    wrapper = await start()
    await button(wrapper, '注册').trigger('click')
    await field(wrapper, 'you@example.com').setValue('a@b.cn')
    await button(wrapper, '发送验证码').trigger('click')
    await flushPromises()
    await button(wrapper, '注册并登录').trigger('click') // empty username: error over the status
    await flushPromises()
    expect(wrapper.find('.auth-msg').text()).toBe('用户名只能是 3-10 位英文或数字')
    await button(wrapper, '登录').trigger('click')
    expect(wrapper.find('.auth-msg').text()).toBe('验证码已发送到邮箱')
  })

  it.each([
    [true, '服务端在线', 'dot--on'],
    [false, '连不上服务端', 'dot--off'],
  ])('shows the service as online=%s', async (online, text, dot) => {
    installBridge({ Bootstrap: async () => bootView({ online }) })
    wrapper = await start()
    expect(wrapper.find('.auth-foot').text()).toBe(text)
    expect(wrapper.find('.dot').classes()).toContain(dot)
  })

  it('without a bridge shows the not-connected sentence for 6 s over a red footer', async () => {
    wrapper = await start()
    expect(wrapper.find('.auth-msg').text()).toBe('还没有连上本地服务')
    expect(wrapper.find('.auth-foot').text()).toBe('连不上服务端')
    await advance(5999)
    expect(wrapper.find('.auth-msg').exists()).toBe(true)
    await advance(1)
    expect(wrapper.find('.auth-msg').exists()).toBe(false)
    await button(wrapper, '—').trigger('click') // no runtime: nothing happens, nothing shown
    expect(wrapper.find('.auth-msg').exists()).toBe(false)
  })
})

describe('message line', () => {
  it('keeps a second, different error for 6 s after it was shown', async () => {
    installBridge({ Bootstrap: signedIn(), JoinRoom: () => Promise.reject('房间不存在') })
    wrapper = await start()
    await openTile(wrapper, '加入房间')
    await button(wrapper, '加入').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').text()).toBe('请输入房间号')
    await advance(3000)
    await field(wrapper, '例如 5DBE48').setValue('abc')
    await button(wrapper, '加入').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').text()).toBe('房间不存在')
    await advance(3000) // the first error's timer fires here
    expect(wrapper.find('.toast').text()).toBe('房间不存在')
    await advance(3000)
    expect(wrapper.find('.toast').exists()).toBe(false)
  })

  it('a successful action empties an earlier error at once', async () => {
    installBridge({ Bootstrap: signedIn() })
    wrapper = await start()
    await openTile(wrapper, '加入房间')
    await button(wrapper, '加入').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').exists()).toBe(true)
    await field(wrapper, '例如 5DBE48').setValue('abc123')
    await button(wrapper, '加入').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').exists()).toBe(false)
  })
})

describe('rooms', () => {
  it('creates with the trimmed name, the kind, the flag, the port as a number and join port 0', async () => {
    const { App } = installBridge({ Bootstrap: signedIn() })
    wrapper = await start()
    await openTile(wrapper, '创建房间')
    await field(wrapper, '如 25565（可留空）').setValue('7777')
    await button(wrapper, '我的世界').trigger('click') // choosing a kind empties the port
    expect(field(wrapper, '如 25565（可留空）').element.value).toBe('')
    await field(wrapper, '例如：消逝的光芒 双人').setValue('  我的服  ')
    await button(wrapper, '私密').trigger('click')
    await button(wrapper, '创建房间').trigger('click')
    await flushPromises()
    expect(App.CreateRoom).toHaveBeenLastCalledWith('我的服', 'mc', true, 0, 0)
    expect(wrapper.find('.page-title').text()).toBe('双人')
  })

  it('sends a typed game port as a number', async () => {
    const { App } = installBridge({ Bootstrap: signedIn() })
    wrapper = await start()
    await openTile(wrapper, '创建房间')
    await field(wrapper, '如 25565（可留空）').setValue('25565')
    await button(wrapper, '创建房间').trigger('click')
    await flushPromises()
    expect(App.CreateRoom).toHaveBeenLastCalledWith('', 'generic', false, 25565, 0)
  })

  it.each([
    ['create', '本机端口可以连接', null],
    ['create', '本机端口 25565 连接失败', '本机端口 25565 连接失败'],
    ['join', '本机端口可以连接', '本机端口可以连接'],
    ['join', '', null],
  ])('after %s, note %j shows %j', async (action, note, shown) => {
    installBridge({
      Bootstrap: signedIn(),
      CreateRoom: async () => roomView({ note }),
      JoinRoom: async () => roomView({ note, isHost: false }),
    })
    wrapper = await start()
    if (action === 'create') {
      await openTile(wrapper, '创建房间')
      await button(wrapper, '创建房间').trigger('click')
    } else {
      await openTile(wrapper, '加入房间')
      await field(wrapper, '例如 5DBE48').setValue('5dbe48')
      await button(wrapper, '加入').trigger('click')
    }
    await flushPromises()
    const toast = wrapper.find('.toast')
    expect(toast.exists() ? toast.text() : null).toBe(shown)
  })

  it('joins by the typed number trimmed and upper-cased, and empties the field', async () => {
    const { App } = installBridge({ Bootstrap: signedIn() })
    wrapper = await start()
    await openTile(wrapper, '加入房间')
    await field(wrapper, '例如 5DBE48').setValue('  5dbe48 ')
    await field(wrapper, '例如 5DBE48').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(App.JoinRoom).toHaveBeenCalledWith('5DBE48')
    expect(wrapper.find('.page-title').text()).toBe('双人')
    expect(hasButton(wrapper, '离开房间')).toBe(true)
  })

  it('an empty room number shows "请输入房间号" and calls nothing', async () => {
    const { App } = installBridge({ Bootstrap: signedIn() })
    wrapper = await start()
    await openTile(wrapper, '加入房间')
    await field(wrapper, '例如 5DBE48').setValue('   ')
    await button(wrapper, '加入').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').text()).toBe('请输入房间号')
    expect(App.JoinRoom).not.toHaveBeenCalled()
  })

  it('joins a listed room by its id, and ignores the row while a create is out', async () => {
    let releaseCreate
    const { App } = installBridge({
      Bootstrap: signedIn({ autoCreate: '1' }),
      ListRooms: async () => [
        { id: 'MC0001', name: '', kind: 'mc', host: 'Ann', count: 3 },
        { id: 'GEN001', name: '开黑', kind: '', host: 'Bob', count: 1 },
      ],
      CreateRoom: () => new Promise((resolve) => (releaseCreate = resolve)),
    })
    wrapper = await start()
    await openTile(wrapper, '加入房间')
    const rowTexts = () => wrapper.findAll('.rl-row').map((r) => r.text())
    expect(rowTexts()).toEqual(['开黑Bob1/10加入'])
    await button(wrapper, '我的世界').trigger('click')
    expect(rowTexts()).toEqual(['未命名房间Ann3/10加入'])
    await advance(900) // the start-up create is now out
    expect(App.CreateRoom).toHaveBeenCalledTimes(1)
    await wrapper.find('.rl-row button').trigger('click')
    expect(App.JoinRoom).not.toHaveBeenCalled()
    releaseCreate(roomView())
    await flushPromises()
    await wrapper.find('.rl-row button').trigger('click')
    await flushPromises()
    expect(App.JoinRoom).toHaveBeenCalledWith('MC0001')
  })

  it('a list page refreshes the list; the join page shows it as last loaded', async () => {
    const { App } = installBridge({ Bootstrap: signedIn({ autoOpen: 'list' }) })
    wrapper = await start()
    expect(App.ListRooms).toHaveBeenCalledTimes(1)
    await advance(900)
    expect(wrapper.find('.page-title').text()).toBe('房间列表')
    expect(App.ListRooms).toHaveBeenCalledTimes(2)
    expect(wrapper.find('.rl-empty').text()).toBe('还没有公开的通用联机房间')
  })

  it('auto-creates 900 ms after the first boot state, leaving the open page unchanged', async () => {
    const { App } = installBridge({ Bootstrap: signedIn({ autoCreate: '1' }) })
    wrapper = await start()
    await advance(899)
    expect(App.CreateRoom).not.toHaveBeenCalled()
    await advance(1)
    expect(App.CreateRoom).toHaveBeenCalledWith('', 'generic', false, 0, 0)
    expect(wrapper.find('.page-layer').exists()).toBe(false)
    expect(wrapper.find('.tile-title').text()).toBe('返回房间')
    expect(wrapper.find('.tile-sub').text()).toBe('房间 5DBE48 · 3 人')
  })

  async function inRoomWith(overrides = {}) {
    const bridge = installBridge({ Bootstrap: signedIn(), ...overrides })
    wrapper = await start()
    await openTile(wrapper, '创建房间')
    await button(wrapper, '创建房间').trigger('click')
    await flushPromises()
    return bridge
  }

  it('polls latency and room state every 4 s; a failed refresh closes even the settings page', async () => {
    const { App } = await inRoomWith()
    await openSettings(wrapper)
    expect(wrapper.find('.page-title').text()).toBe('设置')
    App.RoomState.mockImplementation(() => Promise.reject('房间已解散'))
    const pings = App.PingRelay.mock.calls.length
    await advance(4000)
    expect(App.PingRelay.mock.calls.length).toBe(pings + 1)
    expect(App.RoomState).toHaveBeenCalledTimes(1)
    expect(wrapper.find('.page-layer').exists()).toBe(false)
    expect(wrapper.find('.toast').text()).toBe('房间已解散')
    expect(wrapper.findAll('.tile-title').map((t) => t.text())).toEqual(['创建房间', '加入房间'])
    await advance(4000)
    expect(App.RoomState).toHaveBeenCalledTimes(1) // no longer in a room
  })

  it.each([
    [0, '延迟 —'],
    [-1, '延迟 —'],
    [57, '延迟 57 ms'],
  ])('a latency of %i reads %j', async (ms, text) => {
    await inRoomWith({ PingRelay: async () => ms })
    await advance(4000)
    expect(wrapper.find('.chip--accent').text()).toBe(text)
  })

  it.each([
    ['the host', true, ['Bob', '无名'], true, '解散房间'],
    ['a member', false, [], false, '离开房间'],
  ])('%s sees moderation buttons on other rows only', async (_, isHost, moderated, banList, leave) => {
    await inRoomWith({ CreateRoom: async () => roomView({ isHost }) })
    const rows = wrapper.findAll('.member')
    const withKick = rows.filter((r) => r.text().includes('踢出')).map((r) => r.find('.m-name').text())
    expect(withKick).toEqual(moderated)
    expect(rows[0].find('.host-tag').text()).toBe('房主')
    expect(hasButton(wrapper, '封禁列表')).toBe(banList)
    expect(hasButton(wrapper, leave)).toBe(true)
  })

  it('opening "create" while in a room shows the room page', async () => {
    installBridge({ Bootstrap: signedIn({ autoCreate: '1', autoOpen: 'create' }) })
    wrapper = await start()
    await advance(900)
    expect(wrapper.find('.page-title').text()).toBe('双人')
  })

  it('leaving asks first; a confirmed leave drops the room, a failed one keeps it', async () => {
    const { App } = await inRoomWith({ LeaveRoom: vi.fn().mockRejectedValueOnce('网络错误').mockResolvedValue(null) })
    await button(wrapper, '解散房间').trigger('click')
    expect(wrapper.find('.dialog .msg').text()).toContain('解散后房间里所有人会立即断开')
    await button(wrapper, '确定解散').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').text()).toBe('网络错误')
    expect(wrapper.find('.page-title').text()).toBe('双人')
    await button(wrapper, '解散房间').trigger('click')
    await button(wrapper, '确定解散').trigger('click')
    await flushPromises()
    expect(App.LeaveRoom).toHaveBeenCalledTimes(2)
    expect(wrapper.find('.page-layer').exists()).toBe(false)
    expect(wrapper.find('.toast').exists()).toBe(false)
  })

  it('kicks and bans by user key (the name when the user is empty) and shows the answer', async () => {
    const { App } = await inRoomWith({
      KickMember: async () => roomView({ members: roomView().members.slice(0, 2) }),
      BanInRoom: async () => roomView({ members: roomView().members.slice(0, 1) }),
    })
    const row = (name) => wrapper.findAll('.member').find((r) => r.find('.m-name').text() === name)
    await row('无名').find('.pill').trigger('click')
    expect(wrapper.find('.dialog .msg').text()).toBe('把 无名 踢出房间？踢出后会被封锁，无法再次进入本房间。')
    await button(wrapper, '确定踢出').trigger('click')
    await flushPromises()
    expect(App.KickMember).toHaveBeenCalledWith('5DBE48', '无名')
    expect(wrapper.findAll('.member')).toHaveLength(2)
    await row('Bob').find('.pill--rose').trigger('click')
    expect(wrapper.find('.dialog .msg').text()).toBe(
      '是否将 Bob 封禁于本房间？封禁后他无法再进入这个房间（你新建的房间不受影响）。',
    )
    await button(wrapper, '确定封禁').trigger('click')
    await flushPromises()
    expect(App.BanInRoom).toHaveBeenCalledWith('5DBE48', 'bob')
    expect(wrapper.findAll('.member')).toHaveLength(1)
  })

  it('a kick answered after the room was left does not bring the room back', async () => {
    let answerKick
    await inRoomWith({ KickMember: () => new Promise((resolve) => (answerKick = resolve)) })
    const bob = wrapper.findAll('.member').find((r) => r.find('.m-name').text() === 'Bob')
    await bob.find('.pill').trigger('click')
    await button(wrapper, '确定踢出').trigger('click')
    await button(wrapper, '解散房间').trigger('click')
    await button(wrapper, '确定解散').trigger('click')
    await flushPromises()
    answerKick(roomView({ members: roomView().members.slice(0, 1) }))
    await flushPromises()
    expect(wrapper.find('.page-layer').exists()).toBe(false)
    expect(wrapper.findAll('.tile-title').map((t) => t.text())).toEqual(['创建房间', '加入房间'])
  })

  it('ban list: opens at once, shows the answer, unbans a user and keeps rows on a failed load', async () => {
    const bans = [
      { user: 'bob', name: 'Bob', ip: '', at: 1 },
      { user: 'eve', name: '', ip: '', at: 2 },
    ]
    const { App } = await inRoomWith({
      RoomBanList: vi.fn().mockResolvedValueOnce(bans).mockRejectedValueOnce('加载失败'),
    })
    await button(wrapper, '封禁列表').trigger('click')
    await flushPromises()
    expect(App.RoomBanList).toHaveBeenCalledWith('5DBE48')
    expect(wrapper.find('.dlg-title').text()).toBe('封禁列表（2）')
    expect(wrapper.findAll('.row-initial').map((r) => r.text())).toEqual(['B', 'E'])
    await wrapper.findAll('.link-btn')[0].trigger('click')
    await flushPromises()
    expect(App.UnbanInRoom).toHaveBeenCalledWith('5DBE48', 'bob')
    expect(wrapper.find('.dlg-title').text()).toBe('封禁列表（1）')
    await button(wrapper, '关闭').trigger('click')
    await button(wrapper, '封禁列表').trigger('click')
    await flushPromises()
    expect(wrapper.find('.dlg-title').text()).toBe('封禁列表（1）')
    expect(wrapper.find('.toast').text()).toBe('加载失败')
  })

  it('profile card: opens at once, then shows the answer; blacklists with scope perm and the room id', async () => {
    let answer
    const { App } = await inRoomWith({
      UserProfile: () => new Promise((resolve) => (answer = resolve)),
    })
    await wrapper.findAll('.m-name')[1].trigger('click')
    expect(wrapper.find('.card-name').text()).toBe('Bob')
    expect(wrapper.find('.card-bio').text()).toBe('还没有填写简介')
    answer({ username: 'bob2', name: 'Bobby', avatarUrl: '', bio: '第一行\n第二行' })
    await flushPromises()
    expect(App.UserProfile).toHaveBeenCalledWith('bob')
    expect(wrapper.find('.card-name').text()).toBe('Bobby')
    expect(wrapper.find('.card-bio').text()).toBe('第一行\n第二行')
    await button(wrapper, '拉黑此用户').trigger('click')
    await flushPromises()
    expect(App.AddBlacklist).toHaveBeenCalledWith('bob2', 'perm', '5DBE48')
    expect(wrapper.find('.card-name').exists()).toBe(false)
  })
})

describe('update, close and tray', () => {
  it('reopens a dismissed update dialog at the next 10-minute check', async () => {
    const { App } = installBridge({
      CheckUpdate: async () => ({ current: '4.6.4', latest: '4.7.0', url: '', notes: '修复', hasNew: true }),
    })
    wrapper = await start()
    expect(wrapper.find('.dialog .msg').text()).toBe('当前版本 4.6.4，最新版本 4.7.0。')
    expect(wrapper.find('.notes').text()).toBe('修复')
    await button(wrapper, '稍后').trigger('click')
    expect(wrapper.find('.notes').exists()).toBe(false)
    await advance(600000)
    expect(App.CheckUpdate).toHaveBeenCalledTimes(2)
    expect(wrapper.find('.notes').exists()).toBe(true)
  })

  it('upgrading keeps its label until a failure clears it', async () => {
    let fail
    const { App } = installBridge({
      CheckUpdate: async () => ({ current: '4.6.4', latest: '4.7.0', url: '', notes: '', hasNew: true }),
      UpgradeSelf: () => new Promise((_, reject) => (fail = reject)),
    })
    wrapper = await start()
    await button(wrapper, '立即升级').trigger('click')
    await button(wrapper, '正在升级...').trigger('click')
    expect(App.UpgradeSelf).toHaveBeenCalledTimes(1)
    fail('下载失败')
    await flushPromises()
    expect(hasButton(wrapper, '立即升级')).toBe(true)
    expect(wrapper.find('.auth-msg').text()).toBe('下载失败')
  })

  it.each([
    ['tray', 'HideToTray', 0],
    ['quit', 'QuitApp', 1],
  ])('remembers the close choice %s for the rest of the run', async (_, operation, choiceIndex) => {
    const { App } = installBridge()
    wrapper = await start()
    await button(wrapper, '✕').trigger('click')
    expect(wrapper.findAll('.choice')[0].classes()).toContain('on')
    await wrapper.findAll('.choice')[choiceIndex].trigger('click')
    await wrapper.find('.dialog input[type="checkbox"]').setValue(true)
    await button(wrapper, '确定').trigger('click')
    expect(App[operation]).toHaveBeenCalledTimes(1)
    await button(wrapper, '✕').trigger('click')
    expect(wrapper.find('.choice').exists()).toBe(false)
    expect(App[operation]).toHaveBeenCalledTimes(2)
  })

  it('asks again when the remember box was left clear, with "tray" selected anew', async () => {
    const { App } = installBridge()
    wrapper = await start()
    await button(wrapper, '✕').trigger('click')
    await wrapper.findAll('.choice')[1].trigger('click')
    await button(wrapper, '确定').trigger('click')
    expect(App.QuitApp).toHaveBeenCalledTimes(1)
    await button(wrapper, '✕').trigger('click')
    expect(wrapper.findAll('.choice')[0].classes()).toContain('on')
    expect(wrapper.find('.dialog input[type="checkbox"]').element.checked).toBe(false)
  })

  it.each([
    ['show', 'ShowFromTray'],
    ['quit', 'QuitApp'],
    ['other', 'nothing'],
  ])('tray-action %j calls %s', async (action, operation) => {
    const { App, emit } = installBridge()
    wrapper = await start()
    emit('tray-action', action)
    const called = ['ShowFromTray', 'QuitApp'].filter((name) => App[name].mock.calls.length > 0)
    expect(called).toEqual(operation === 'nothing' ? [] : [operation])
  })

  it('Escape closes the close dialog first, then the open page', async () => {
    installBridge({ Bootstrap: signedIn() })
    wrapper = await start()
    await openTile(wrapper, '加入房间')
    await button(wrapper, '✕').trigger('click')
    const escape = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    window.dispatchEvent(escape)
    await flushPromises()
    expect(escape.defaultPrevented).toBe(true)
    expect(wrapper.find('.choice').exists()).toBe(false)
    expect(wrapper.find('.page-layer').exists()).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await advance(240)
    expect(wrapper.find('.page-layer').exists()).toBe(false)
  })
})

describe('settings and blacklist', () => {
  async function settingsWith(overrides = {}) {
    const bridge = installBridge({ Bootstrap: signedIn(), ...overrides })
    wrapper = await start()
    await openSettings(wrapper)
    return bridge
  }

  it('shows the masked e-mail, the version and the initial on the name gradient', async () => {
    await settingsWith()
    expect(wrapper.find('.id-email').text()).toBe('ab****ef@mail.cn')
    expect(wrapper.find('.version-line b').text()).toBe('4.6.4')
    expect(wrapper.find('.id-avatar').text()).toBe('小')
    expect(wrapper.find('.id-avatar').attributes('style')).toContain('linear-gradient')
  })

  it('refuses an empty name', async () => {
    const { App } = await settingsWith()
    await wrapper.find('button[title="修改昵称"]').trigger('click')
    await field(wrapper, '1-16 个字符').setValue('   ')
    await button(wrapper, '✓').trigger('click')
    await flushPromises()
    expect(wrapper.find('.toast').text()).toBe('昵称不能为空')
    expect(App.SaveName).not.toHaveBeenCalled()
  })

  it('saves a trimmed name, ends editing and fetches the boot state again', async () => {
    const { App } = await settingsWith({ SaveName: async (name) => ({ username: 'xm', name, bio: '', avatarUrl: '' }) })
    await wrapper.find('button[title="修改昵称"]').trigger('click')
    expect(field(wrapper, '1-16 个字符').element.value).toBe('小明')
    await field(wrapper, '1-16 个字符').setValue(' 大明 ')
    await field(wrapper, '1-16 个字符').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(App.SaveName).toHaveBeenCalledWith('大明')
    expect(App.Bootstrap).toHaveBeenCalledTimes(2)
    expect(field(wrapper, '1-16 个字符').exists()).toBe(false)
  })

  async function chooseFile(size) {
    const input = wrapper.find('input[type="file"]')
    Object.defineProperty(input.element, 'files', { value: [{ size }], configurable: true })
    await input.trigger('change')
    await flushPromises()
  }

  it('refuses a picture over 8 MiB and sends nothing', async () => {
    const { App } = await settingsWith()
    await chooseFile(9 * 1000 * 1000)
    expect(wrapper.find('.toast').text()).toBe(TOO_LARGE)
    expect(App.SaveProfile).not.toHaveBeenCalled()
  })

  it('shows a new picture at once and ignores a name save while it is being saved', async () => {
    let finishAvatar
    const { App } = await settingsWith({ SaveProfile: () => new Promise((resolve) => (finishAvatar = resolve)) })
    await chooseFile(1000)
    expect(App.SaveProfile).toHaveBeenCalledWith('小明', 'data:image/jpeg;base64,AAAA')
    expect(wrapper.find('.id-avatar img').attributes('src')).toBe('data:image/jpeg;base64,AAAA')
    expect(wrapper.find('.user-chip-avatar img').attributes('src')).toBe('data:image/jpeg;base64,AAAA')
    await wrapper.find('button[title="修改昵称"]').trigger('click')
    await field(wrapper, '1-16 个字符').setValue('大明')
    await button(wrapper, '✓').trigger('click')
    await flushPromises()
    expect(App.SaveName).not.toHaveBeenCalled()
    finishAvatar({ username: 'xm', name: '小明', bio: '', avatarUrl: 'http://127.0.0.1:9/a.jpg' })
    await flushPromises()
    expect(wrapper.find('.id-avatar img').attributes('src')).toBe('http://127.0.0.1:9/a.jpg')
  })

  it('falls back to the initial in both places when the picture fails to load', async () => {
    await settingsWith({ GetProfile: async () => ({ name: '小明', bio: '', avatarUrl: 'http://127.0.0.1:9/broken.jpg' }) })
    await wrapper.find('.id-avatar img').trigger('error')
    expect(wrapper.find('.id-avatar img').exists()).toBe(false)
    expect(wrapper.find('.id-avatar').text()).toBe('小')
    expect(wrapper.find('.user-chip-avatar').text()).toBe('小')
  })

  it('leaving the bio input unchanged ends editing without a call', async () => {
    const { App } = await settingsWith()
    await wrapper.find('.bio-link').trigger('click')
    await field(wrapper, '最多 50 字').trigger('blur')
    expect(wrapper.find('.bio-link').exists()).toBe(true)
    expect(App.SetBio).not.toHaveBeenCalled()
  })

  it('accepts a 50-character bio, counting by code point, then reloads the profile', async () => {
    const bio = '😀'.repeat(50)
    const { App } = await settingsWith({
      GetProfile: vi.fn().mockResolvedValueOnce({ name: '小明', bio: '', avatarUrl: '' }).mockResolvedValue({ name: '小明', bio, avatarUrl: '' }),
    })
    await wrapper.find('.bio-link').trigger('click')
    await field(wrapper, '最多 50 字').setValue(bio)
    expect(wrapper.find('.counter').text()).toBe('50/50')
    await field(wrapper, '最多 50 字').trigger('blur')
    await flushPromises()
    expect(App.SetBio).toHaveBeenCalledWith(bio)
    expect(wrapper.find('.bio-link').text()).toBe(bio)
  })

  it('holds typing to 50 characters', async () => {
    await settingsWith()
    await wrapper.find('.bio-link').trigger('click')
    await field(wrapper, '最多 50 字').setValue('😀'.repeat(51))
    expect(field(wrapper, '最多 50 字').element.value).toBe('😀'.repeat(50))
    expect(wrapper.find('.counter').text()).toBe('50/50')
  })

  it('refuses 51 characters and stays in editing', async () => {
    // Typing cannot get past 50; a bio saved longer elsewhere still can be.
    const long = 'a'.repeat(51)
    const { App } = await settingsWith({ GetProfile: async () => ({ name: '小明', bio: long, avatarUrl: '' }) })
    await wrapper.find('.bio-link').trigger('click')
    await field(wrapper, '最多 50 字').setValue(`${long}b`)
    expect(field(wrapper, '最多 50 字').element.value).toBe(long)
    await field(wrapper, '最多 50 字').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(wrapper.find('.toast').text()).toBe('简介最多 50 个字')
    expect(field(wrapper, '最多 50 字').exists()).toBe(true)
    expect(App.SetBio).not.toHaveBeenCalled()
  })

  it('"检查更新" reads "已是最新" until the pointer leaves; a newer version opens the dialog', async () => {
    const { App } = await settingsWith()
    await button(wrapper, '检查更新').trigger('click')
    await flushPromises()
    const check = button(wrapper, '已是最新')
    await check.trigger('mouseleave')
    expect(check.text()).toBe('检查更新')
    App.CheckUpdate.mockResolvedValue({ current: '4.6.4', latest: '5.0.0', url: '', notes: '', hasNew: true })
    await check.trigger('click')
    await flushPromises()
    expect(wrapper.find('.dialog .msg').text()).toBe('当前版本 4.6.4，最新版本 5.0.0。')
  })

  it('logging out in a room returns to the sign-in card without leaving the room', async () => {
    let loggedIn = true
    const { App } = installBridge({
      Bootstrap: async () => bootView({ loggedIn }),
      Logout: async () => {
        loggedIn = false
        return null
      },
    })
    wrapper = await start()
    await openTile(wrapper, '创建房间')
    await button(wrapper, '创建房间').trigger('click')
    await flushPromises()
    await openSettings(wrapper)
    await button(wrapper, '退出登录').trigger('click')
    await flushPromises()
    expect(App.LeaveRoom).not.toHaveBeenCalled()
    expect(wrapper.find('.auth-card').exists()).toBe(true)
    expect(wrapper.find('.page-layer').exists()).toBe(false)
  })

  it('a room created for an account that logged out meanwhile is left again and not shown', async () => {
    let loggedIn = true
    let answerCreate
    const { App } = installBridge({
      Bootstrap: async () => bootView({ loggedIn }),
      Logout: async () => {
        loggedIn = false
        return null
      },
      CreateRoom: () => new Promise((resolve) => (answerCreate = resolve)),
    })
    wrapper = await start()
    await openTile(wrapper, '创建房间')
    await button(wrapper, '创建房间').trigger('click')
    await openSettings(wrapper)
    await button(wrapper, '退出登录').trigger('click')
    await flushPromises()
    answerCreate(roomView())
    await flushPromises()
    expect(App.LeaveRoom).toHaveBeenCalledTimes(1)
    expect(wrapper.find('.page-layer').exists()).toBe(false)
    expect(wrapper.find('.auth-card').exists()).toBe(true)
    loggedIn = true
    await field(wrapper, '用户名或邮箱').setValue('me')
    await field(wrapper, '至少 6 位').setValue('secret')
    await field(wrapper, '至少 6 位').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(wrapper.findAll('.tile-title').map((t) => t.text())).toEqual(['创建房间', '加入房间'])
  })

  it('blacklist rows show the scope, and "解除" removes by target, scope and room', async () => {
    const rows = [
      { target: 'bob', targetName: 'Bob', scope: 'perm', roomId: '', at: 1 },
      { target: 'eve', targetName: '', scope: 'room', roomId: 'R00001', at: 2 },
    ]
    const { App } = await settingsWith({
      Blacklist: vi.fn().mockResolvedValueOnce(rows).mockResolvedValue(null),
    })
    await button(wrapper, '黑名单').trigger('click')
    await flushPromises()
    expect(wrapper.find('.page-title').text()).toBe('黑名单')
    expect(wrapper.findAll('.row').map((r) => r.findAll('span, b').map((s) => s.text()))).toEqual([
      ['B', 'Bob', '永久'],
      ['E', 'eve', '房间 R00001'],
    ])
    await wrapper.findAll('.row')[1].find('button').trigger('click')
    await flushPromises()
    expect(App.RemoveBlacklist).toHaveBeenCalledWith('eve', 'room', 'R00001')
    expect(wrapper.find('.empty-line').text()).toBe('还没有拉黑任何人')
  })
})
