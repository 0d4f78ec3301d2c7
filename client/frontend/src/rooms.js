// Room-list filtering and the arguments the page sends for creating and
// joining rooms.

export const KIND_GENERIC = 'generic'
export const KIND_MC = 'mc'

/** Rows that pass the list filter, in the order received. Every kind but "mc" is generic. */
export function filterRooms(rows, filter) {
  const wantMc = filter === KIND_MC
  return (rows || []).filter((row) => (row.kind === KIND_MC) === wantMc)
}

/** The text shown when no row passes the filter. */
export function emptyListText(filter, loading) {
  if (loading) return '加载中…'
  return filter === KIND_MC ? '还没有公开的我的世界房间' : '还没有公开的通用联机房间'
}

export function kindLabel(kind) {
  return kind === KIND_MC ? '我的世界' : '通用联机'
}

/** The game-port field as a whole number; 0 when it is empty or not a number. */
export function portNumber(field) {
  const text = String(field ?? '').trim()
  if (text === '') return 0
  const n = Number(text)
  return Number.isFinite(n) ? Math.trunc(n) : 0
}

/** Arguments of CreateRoom, in order. The join port is left to the service. */
export function createRoomArgs(form) {
  return [form.name.trim(), form.kind, form.private, portNumber(form.gamePort), 0]
}

/** The room number to join: a list row's id, else the typed text. */
export function roomNumberToJoin(rowId, typed) {
  return String(rowId ?? typed ?? '').trim().toUpperCase()
}

/** After creating, a note is worth showing only when it reports a failure. */
export function noteAfterCreate(room) {
  const note = room?.note || ''
  return note.includes('失败') ? note : ''
}

/** After joining, any note is shown: it says whether the address answered. */
export function noteAfterJoin(room) {
  return room?.note || ''
}

/** The user key of a member: its account name, else its display name. */
export function memberKey(member) {
  return member.user || member.name
}
