import { describe, expect, it } from 'vitest'
import { codePointLength, initialOf } from './text.js'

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
