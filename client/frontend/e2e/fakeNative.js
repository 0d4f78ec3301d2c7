// The scripted native side injected into the page before it loads. It keeps
// just enough state to answer the page like the real application object
// would, records every call, and lets a test override single operations.
// It runs inside the page, so it must not refer to anything outside itself.

export function installFakeNative(options) {
  const o = options || {}
  const me = { user: 'xiaoming', name: o.nickname ?? '小明' }
  const guests = [
    { user: 'ann', name: 'Ann', host: false, avatar: '' },
    { user: 'lei', name: '雷雷', host: false, avatar: '' },
  ]
  const state = {
    loggedIn: !!o.loggedIn,
    online: o.online ?? true,
    nickname: me.name,
    email: 'xiaoming@mail.cn',
    autoOpen: o.autoOpen || '',
    autoCreate: o.autoCreate || '',
    profile: {
      username: me.user,
      bio: '周末常在线，欢迎来玩',
      name: me.name,
      avatarPath: '',
      avatarUrl: '',
      avatarData: '',
    },
    room: null,
    rooms: o.rooms || [
      { id: 'GEN001', name: '消逝的光芒 双人', kind: 'generic', host: 'Ann', count: 2, gamePort: 0, virtualIp: '' },
      { id: 'MC2024', name: '生存服 1.20', kind: 'mc', host: '雷雷', count: 4, gamePort: 25565, virtualIp: '' },
      { id: 'OLD001', name: '', kind: '', host: 'Bob', count: 1, gamePort: 0, virtualIp: '' },
    ],
    blacklist: o.blacklist || [
      { target: 'troll', targetName: '捣蛋鬼', scope: 'perm', roomId: '', at: 1 },
      { target: 'eve', targetName: '', scope: 'room', roomId: 'A1B2C3', at: 2 },
    ],
    roomBans: [{ user: 'spam', name: 'Spammer', ip: '', at: 3 }],
    update: o.update || { current: '4.6.4', latest: '4.6.4', url: '/v1/client/download', notes: '', hasNew: false },
  }

  function roomView(fields) {
    return {
      id: '5DBE48',
      name: '',
      kind: 'generic',
      host: me.name,
      private: false,
      virtualAddress: '127.0.0.1:40123',
      gamePort: 25565,
      joinPort: 40123,
      members: [{ user: me.user, name: me.name, host: true, avatar: '' }, ...guests],
      isHost: true,
      latencyMs: 0,
      ...fields,
    }
  }
  const copy = (value) => (value == null ? value : JSON.parse(JSON.stringify(value)))
  function needRoom() {
    if (!state.room) throw '你不在房间里'
  }

  const ops = {
    Bootstrap: () => ({
      version: '4.6.4',
      autoOpen: state.autoOpen,
      autoCreate: state.autoCreate,
      nickname: state.loggedIn ? state.nickname : '',
      email: state.loggedIn ? state.email : '',
      loggedIn: state.loggedIn,
      elevated: false,
      online: state.online,
    }),
    Login: (account, password) => {
      if (password !== 'secret') throw '账号或密码错误'
      state.loggedIn = true
      return null
    },
    Register: () => {
      state.loggedIn = true
      return null
    },
    SendEmailCode: () => ({ sent: false, devCode: '482913', hint: '' }),
    Logout: () => {
      // The application leaves the room it holds before it signs out.
      state.room = null
      state.loggedIn = false
      return null
    },
    PingRelay: () => 38,
    GetProfile: () => copy(state.profile),
    SaveProfile: (name, avatar) => {
      state.profile.avatarUrl = avatar
      return copy(state.profile)
    },
    SaveName: (name) => {
      state.profile.name = name
      state.nickname = name
      return copy(state.profile)
    },
    SetBio: (bio) => {
      state.profile.bio = bio
      return null
    },
    UserProfile: (user) => {
      const member = state.room?.members.find((m) => m.user === user)
      return { username: user, name: member?.name || user, avatarUrl: '', bio: '晚上八点后在线\n主玩生存模式' }
    },
    CreateRoom: (name, kind, isPrivate, gamePort) => {
      state.room = roomView({ name, kind, private: isPrivate, gamePort: gamePort || 25565 })
      return copy(state.room)
    },
    JoinRoom: (id) => {
      const listed = state.rooms.find((r) => r.id === id)
      if (!listed) throw '房间不存在'
      state.room = roomView({
        id,
        name: listed.name,
        kind: listed.kind,
        host: listed.host,
        isHost: false,
        members: [
          { user: 'host', name: listed.host, host: true, avatar: '' },
          { user: me.user, name: me.name, host: false, avatar: '' },
        ],
        note: '联机地址可以连通',
      })
      return copy(state.room)
    },
    RoomState: () => {
      needRoom()
      return copy(state.room)
    },
    LeaveRoom: () => {
      state.room = null
      return null
    },
    ListRooms: () => copy(state.rooms),
    KickMember: (roomId, user) => {
      needRoom()
      state.room = { ...state.room, members: state.room.members.filter((m) => m.user !== user) }
      return copy(state.room)
    },
    BanInRoom: (roomId, user) => {
      needRoom()
      const member = state.room.members.find((m) => m.user === user)
      state.roomBans.push({ user, name: member?.name || '', ip: '', at: 4 })
      state.room = { ...state.room, members: state.room.members.filter((m) => m.user !== user) }
      return copy(state.room)
    },
    UnbanInRoom: (roomId, user) => {
      state.roomBans = state.roomBans.filter((b) => b.user !== user)
      return null
    },
    RoomBanList: () => copy(state.roomBans),
    AddBlacklist: (target, scope, roomId) => {
      state.blacklist.push({ target, targetName: target, scope, roomId, at: 5 })
      return null
    },
    RemoveBlacklist: (target, scope, roomId) => {
      state.blacklist = state.blacklist.filter(
        (b) => !(b.target === target && b.scope === scope && b.roomId === roomId),
      )
      return null
    },
    Blacklist: () => copy(state.blacklist),
    CheckUpdate: () => copy(state.update),
    UpgradeSelf: () => null,
    HideToTray: () => null,
    ShowFromTray: () => null,
    QuitApp: () => null,
  }

  const calls = []
  const overrides = {}
  // Answers kept back by a `hold` override, oldest first, until a test releases them.
  const held = []
  const listeners = {}
  const App = {}
  for (const name of Object.keys(ops)) {
    App[name] = (...args) => {
      calls.push({ name, args: copy(args) })
      const override = overrides[name]
      if (override) {
        if (override.once) delete overrides[name]
        if ('reject' in override) return Promise.reject(override.reject)
        if ('resolve' in override) return Promise.resolve(copy(override.resolve))
        if (override.hold) {
          // The operation takes effect now; only its answer waits.
          let outcome
          try {
            outcome = { resolve: copy(ops[name](...args)) }
          } catch (failure) {
            outcome = { reject: failure }
          }
          return new Promise((resolve, reject) => held.push({ name, outcome, resolve, reject }))
        }
      }
      try {
        return Promise.resolve(ops[name](...args))
      } catch (failure) {
        return Promise.reject(failure)
      }
    }
  }

  window.__native = {
    state,
    calls,
    override(name, answer) {
      overrides[name] = answer
    },
    holding(name) {
      return held.filter((h) => h.name === name).length
    },
    /** Delivers the oldest held answer of `name`: the one it had, or `answer` instead. */
    release(name, answer) {
      const at = held.findIndex((h) => h.name === name)
      if (at < 0) throw new Error(`no held answer of ${name}`)
      const [h] = held.splice(at, 1)
      const outcome = answer || h.outcome
      if ('reject' in outcome) h.reject(outcome.reject)
      else h.resolve(outcome.resolve)
    },
    emit(event, ...args) {
      for (const callback of listeners[event] || []) callback(...args)
    },
    count(name) {
      return calls.filter((c) => c.name === name).length
    },
    argsOf(name) {
      return calls.filter((c) => c.name === name).map((c) => c.args)
    },
  }

  if (o.noBridge) return
  window.marlix = {
    App,
    runtime: {
      minimize() {
        calls.push({ name: 'runtime.minimize', args: [] })
      },
      on(event, callback) {
        ;(listeners[event] ||= []).push(callback)
        return () => {
          listeners[event] = listeners[event].filter((c) => c !== callback)
        }
      },
    },
  }
}
