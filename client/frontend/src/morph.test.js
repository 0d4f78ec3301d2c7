import { describe, expect, it } from 'vitest'
import { morphTransform } from './morph.js'

describe('morphTransform', () => {
  it('moves and scales one rectangle onto another about the top-left corner', () => {
    const tile = { left: 100, top: 200, width: 300, height: 118 }
    const panel = { left: 20, top: 86, width: 900, height: 472 }
    expect(morphTransform(tile, panel)).toBe('translate(-80px, -114px) scale(3, 4)')
  })

  it('never divides by less than one pixel', () => {
    const collapsed = { left: 0, top: 0, width: 0, height: 0.5 }
    const panel = { left: 10, top: 20, width: 400, height: 300 }
    expect(morphTransform(collapsed, panel)).toBe('translate(10px, 20px) scale(400, 300)')
  })
})
