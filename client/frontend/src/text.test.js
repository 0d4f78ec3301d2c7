import { describe, expect, it } from 'vitest'
import { codePointLength, initialOf, limitEdit } from './text.js'

describe('codePointLength', () => {
  it.each([
    ['', 0],
    ['abc', 3],
    ['你好', 2],
    ['😀', 1],
    ['a😀b', 3],
  ])('%j has %i characters', (text, n) => {
    expect(codePointLength(text)).toBe(n)
  })
})

describe('initialOf', () => {
  it.each([
    ['alice', 'A'],
    ['小明', '小'],
    ['😀x', '😀'],
    ['', ''],
  ])('%j starts with %j', (text, initial) => {
    expect(initialOf(text)).toBe(initial)
  })
})

describe('limitEdit', () => {
  const E = '😀'
  it.each([
    ['typing within the limit', 'abc', 'abcd', 4, 5, 'abcd', 4],
    ['typing an emoji at the limit of emoji', E.repeat(4), E.repeat(5), 10, 5, E.repeat(5), 10],
    ['typing past the limit', E.repeat(5), E.repeat(5) + 'x', 11, 5, E.repeat(5), 10],
    ['an emoji typed past the limit in the middle', 'abcde', 'ab' + E + 'cde', 4, 5, 'abcde', 2],
    ['a paste cut to what fits', 'ab', 'ab' + E + 'cdef', 8, 5, 'ab' + E + 'cd', 6],
    ['a paste over a selection', 'abcde', 'aXYZWe', 5, 5, 'aXYZe', 4],
    ['deleting from a text already beyond the limit', 'abcdefg', 'abcdef', 6, 5, 'abcdef', 6],
    ['typing into a text already beyond the limit', 'abcdefg', 'abcdefgh', 8, 5, 'abcdefg', 7],
    ['no caret known', 'abcde', 'abcdef', null, 5, 'abcde', 5],
  ])('%s', (_, before, after, caret, max, text, at) => {
    expect(limitEdit(before, after, caret, max)).toEqual({ text, caret: at })
  })
})
