import { describe, expect, it } from 'vitest'
import { maskEmail } from './email.js'

describe('maskEmail', () => {
  it.each([
    ['six-letter local part keeps two letters each side', 'abcdef@mail.cn', 'ab****ef@mail.cn'],
    ['five letters keep the last two', 'abcde@mail.cn', 'ab****de@mail.cn'],
    ['four letters drop the tail', 'abcd@mail.cn', 'ab****@mail.cn'],
    ['three letters drop the tail', 'abc@mail.cn', 'ab****@mail.cn'],
    ['two letters keep one', 'ab@mail.cn', 'a***@mail.cn'],
    ['one letter keeps it', 'a@mail.cn', 'a***@mail.cn'],
    ['empty local part', '@mail.cn', '***@mail.cn'],
    ['no "@" is shown unchanged', 'not-an-address', 'not-an-address'],
    ['surrounding spaces are trimmed', '  abcdef@mail.cn ', 'ab****ef@mail.cn'],
    ['a second "@" ends the domain', 'abcdef@mail.cn@extra', 'ab****ef@mail.cn'],
    ['characters counted by code point', '😀😁😂😃😄😅@x.cn', '😀😁****😄😅@x.cn'],
    ['empty text', '', ''],
  ])('%s', (_, input, shown) => {
    expect(maskEmail(input)).toBe(shown)
  })
})
