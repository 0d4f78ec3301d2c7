// The only door to the native side. The window shell exposes the application
// object as `window.marlix.App` (one promise-returning function per bound
// operation) and its page runtime as `window.marlix.runtime`. Both are looked
// up at every call, so a bridge that appears late is picked up, and a missing
// one becomes an ordinary failure with a sentence for the user.

/**
 * @typedef {{ version: string, autoOpen: string, autoCreate: string, nickname: string,
 *   email: string, loggedIn: boolean, elevated: boolean, online: boolean }} BootView
 * @typedef {{ sent: boolean, devCode: string, hint: string }} EmailCodeView
 * @typedef {{ username: string, bio: string, name: string, avatarPath: string,
 *   avatarUrl: string, avatarData: string }} ProfileView
 * @typedef {{ username: string, bio: string, name: string, avatarUrl: string }} UserProfileView
 * @typedef {{ user: string, name: string, host: boolean, avatar: string }} MemberView
 * @typedef {{ id: string, name: string, kind: string, host: string, private: boolean,
 *   virtualAddress: string, gamePort: number, joinPort: number, members: MemberView[],
 *   isHost: boolean, note?: string, latencyMs: number }} RoomView
 * @typedef {{ id: string, name: string, kind: string, host: string, count: number,
 *   gamePort: number, virtualIp: string }} RoomListItem
 * @typedef {{ target: string, targetName: string, scope: string, roomId: string, at: number }} BanItem
 * @typedef {{ user: string, name: string, ip: string, at: number }} RoomBanItem
 * @typedef {{ current: string, latest: string, url: string, notes: string, hasNew: boolean }} UpdateInfo
 */

export const NOT_CONNECTED = '还没有连上本地服务'

function bridge() {
  return typeof window === 'undefined' ? undefined : window.marlix
}

/**
 * Calls one bound operation. Always answers with a promise: a missing bridge
 * and a synchronous throw both become rejections.
 */
async function call(name, ...args) {
  const app = bridge()?.App
  if (!app || typeof app[name] !== 'function') throw new Error(NOT_CONNECTED)
  return app[name](...args)
}

/** @returns {Promise<BootView>} */
export const Bootstrap = () => call('Bootstrap')
export const Login = (account, password, remember) => call('Login', account, password, remember)
export const Register = (username, email, password, code) =>
  call('Register', username, email, password, code)
/** @returns {Promise<EmailCodeView>} */
export const SendEmailCode = (email) => call('SendEmailCode', email)
export const Logout = () => call('Logout')
/** @returns {Promise<number>} */
export const PingRelay = () => call('PingRelay')

/** @returns {Promise<ProfileView>} */
export const GetProfile = () => call('GetProfile')
/** @returns {Promise<ProfileView>} */
export const SaveProfile = (name, avatar) => call('SaveProfile', name, avatar)
/** @returns {Promise<ProfileView>} */
export const SaveName = (name) => call('SaveName', name)
export const SetBio = (bio) => call('SetBio', bio)
/** @returns {Promise<UserProfileView>} */
export const UserProfile = (user) => call('UserProfile', user)

/** @returns {Promise<RoomView>} */
export const CreateRoom = (name, kind, isPrivate, gamePort, joinPort) =>
  call('CreateRoom', name, kind, isPrivate, gamePort, joinPort)
/** @returns {Promise<RoomView>} */
export const JoinRoom = (roomId) => call('JoinRoom', roomId)
/** @returns {Promise<RoomView>} */
export const RoomState = () => call('RoomState')
export const LeaveRoom = () => call('LeaveRoom')
/** @returns {Promise<RoomListItem[] | null>} */
export const ListRooms = () => call('ListRooms')

/** @returns {Promise<RoomView>} */
export const KickMember = (roomId, user) => call('KickMember', roomId, user)
/** @returns {Promise<RoomView>} */
export const BanInRoom = (roomId, user) => call('BanInRoom', roomId, user)
export const UnbanInRoom = (roomId, user) => call('UnbanInRoom', roomId, user)
/** @returns {Promise<RoomBanItem[] | null>} */
export const RoomBanList = (roomId) => call('RoomBanList', roomId)
export const AddBlacklist = (target, scope, roomId) => call('AddBlacklist', target, scope, roomId)
export const RemoveBlacklist = (target, scope, roomId) =>
  call('RemoveBlacklist', target, scope, roomId)
/** @returns {Promise<BanItem[] | null>} */
export const Blacklist = () => call('Blacklist')

/** @returns {Promise<UpdateInfo>} */
export const CheckUpdate = () => call('CheckUpdate')
export const UpgradeSelf = () => call('UpgradeSelf')

export const HideToTray = () => call('HideToTray')
export const ShowFromTray = () => call('ShowFromTray')
export const QuitApp = () => call('QuitApp')

/** Minimises the window; without a runtime it quietly does nothing. */
export function minimizeWindow() {
  try {
    bridge()?.runtime?.minimize()
  } catch {
    // The window stays as it is; there is nothing to tell the user.
  }
}

/**
 * Subscribes to a shell event. Returns the unsubscribe function, or a no-op
 * when the runtime is missing or refuses.
 * @param {string} eventName
 * @param {(...args: unknown[]) => void} callback
 * @returns {() => void}
 */
export function onShellEvent(eventName, callback) {
  try {
    const off = bridge()?.runtime?.on(eventName, callback)
    if (typeof off === 'function') {
      return () => {
        try {
          off()
        } catch {
          // Unsubscribing is best effort while the page goes away.
        }
      }
    }
  } catch {
    // No subscription; the page simply never hears the event.
  }
  return () => {}
}

/**
 * The user-facing text of a failure: the native side rejects with the text
 * itself, the page's own errors carry it as their message.
 * @param {unknown} failure
 * @param {string} fallback shown when the failure carries no text
 */
export function errorText(failure, fallback) {
  if (typeof failure === 'string') return failure || fallback
  if (failure instanceof Error) return failure.message || fallback
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') {
    return failure.message || fallback
  }
  return fallback
}
