import { describe, expect, it } from 'vitest'
import {
  createRoomArgs,
  emptyListText,
  filterRooms,
  noteAfterCreate,
  noteAfterJoin,
  portNumber,
  roomNumberToJoin,
} from './rooms.js'

const rows = [
  { id: 'A', kind: 'mc' },
  { id: 'B', kind: 'generic' },
  { id: 'C', kind: '' },
  { id: 'D', kind: 'other' },
  { id: 'E', kind: 'mc' },
]

describe('filterRooms', () => {
  it.each([
    ['mc', ['A', 'E']],
    ['generic', ['B', 'C', 'D']],
  ])('filter %s keeps %j in the order received', (filter, ids) => {
    expect(filterRooms(rows, filter).map((r) => r.id)).toEqual(ids)
  })

  it('treats an absent list as empty', () => {
    expect(filterRooms(null, 'generic')).toEqual([])
  })
})

describe('emptyListText', () => {
  it.each([
    ['generic', true, '加载中…'],
    ['mc', true, '加载中…'],
    ['generic', false, '还没有公开的通用联机房间'],
    ['mc', false, '还没有公开的我的世界房间'],
  ])('filter %s, loading %s', (filter, loading, text) => {
    expect(emptyListText(filter, loading)).toBe(text)
  })
})

describe('portNumber', () => {
  it.each([
    ['', 0],
    ['   ', 0],
    [undefined, 0],
    ['abc', 0],
    ['25565', 25565],
    [' 7777 ', 7777],
    [25565, 25565],
    ['25565.7', 25565],
  ])('%j becomes %i', (field, port) => {
    expect(portNumber(field)).toBe(port)
  })
})

describe('createRoomArgs', () => {
  it('trims the name, keeps kind and flag, and always asks for join port 0', () => {
    expect(createRoomArgs({ name: '  双人  ', kind: 'mc', private: true, gamePort: '' })).toEqual([
      '双人',
      'mc',
      true,
      0,
      0,
    ])
    expect(createRoomArgs({ name: '', kind: 'generic', private: false, gamePort: '25565' })).toEqual([
      '',
      'generic',
      false,
      25565,
      0,
    ])
  })
})

describe('roomNumberToJoin', () => {
  it.each([
    ['a row id wins over the typed text', 'ROW123', 'typed', 'ROW123'],
    ['typed text is trimmed and upper-cased', undefined, '  5dbe48 ', '5DBE48'],
    ['nothing typed', undefined, '   ', ''],
  ])('%s', (_, rowId, typed, number) => {
    expect(roomNumberToJoin(rowId, typed)).toBe(number)
  })
})

describe('notes after create and join', () => {
  it.each([
    [undefined, '', ''],
    ['', '', ''],
    ['本机端口 25565 可以连接', '', '本机端口 25565 可以连接'],
    ['连接本机端口失败', '连接本机端口失败', '连接本机端口失败'],
  ])('note %j: create shows %j, join shows %j', (note, afterCreate, afterJoin) => {
    const room = note === undefined ? { id: 'X' } : { id: 'X', note }
    expect(noteAfterCreate(room)).toBe(afterCreate)
    expect(noteAfterJoin(room)).toBe(afterJoin)
  })
})
