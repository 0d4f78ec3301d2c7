import { describe, expect, it, vi } from 'vitest'
import {
  AVATAR_MAX_BYTES,
  avatarFromFile,
  avatarGradient,
  avatarHue,
  centredSquare,
  NO_CANVAS,
  squareJpeg,
  TOO_LARGE,
} from './avatar.js'

describe('avatarHue', () => {
  it.each([
    ['', 0],
    ['A', 65],
    ['AB', (65 * 31 + 66) % 360],
    ['小明', ((0x5c0f % 360) * 31 + 0x660e) % 360],
    // A character outside the basic plane contributes its first code unit once.
    ['😀', 0xd83d % 360],
  ])('%j gives %i', (name, hue) => {
    expect(avatarHue(name)).toBe(hue)
  })

  it('builds the gradient from the hue and the hue 48 degrees on', () => {
    expect(avatarGradient('A')).toBe('linear-gradient(135deg, hsl(65 80% 62%), hsl(113 78% 54%))')
    const wraps = avatarGradient('~') // hue 126
    expect(wraps).toContain('hsl(174 78% 54%)')
    expect(avatarGradient('\u0140')).toContain('hsl(8 78% 54%)') // 320 + 48 wraps to 8
  })
})

describe('centredSquare', () => {
  it.each([
    ['landscape', 600, 300, { x: 150, y: 0, side: 300 }],
    ['portrait', 300, 601, { x: 0, y: 150, side: 300 }],
    ['odd excess rounds down', 301, 200, { x: 50, y: 0, side: 200 }],
    ['square', 256, 256, { x: 0, y: 0, side: 256 }],
  ])('%s %ix%i', (_, w, h, square) => {
    expect(centredSquare(w, h)).toEqual(square)
  })
})

function fakeCanvas(ctx) {
  return {
    width: 0,
    height: 0,
    getContext: vi.fn(() => ctx),
    toDataURL: vi.fn(() => 'data:image/jpeg;base64,AAAA'),
  }
}

describe('squareJpeg', () => {
  it('draws the centred square onto 256 x 256 with smoothing and encodes JPEG at 0.9', () => {
    const ctx = { drawImage: vi.fn() }
    const canvas = fakeCanvas(ctx)
    const img = { naturalWidth: 640, naturalHeight: 360 }
    expect(squareJpeg(img, () => canvas)).toBe('data:image/jpeg;base64,AAAA')
    expect([canvas.width, canvas.height]).toEqual([256, 256])
    expect(ctx.drawImage).toHaveBeenCalledWith(img, 140, 0, 360, 360, 0, 0, 256, 256)
    expect(ctx.imageSmoothingEnabled).toBe(true)
    expect(ctx.imageSmoothingQuality).toBe('high')
    expect(canvas.toDataURL).toHaveBeenCalledWith('image/jpeg', 0.9)
  })

  it('fails with its own sentence without a 2-D context', () => {
    expect(() => squareJpeg({ naturalWidth: 10, naturalHeight: 10 }, () => fakeCanvas(null))).toThrow(
      NO_CANVAS,
    )
  })
})

describe('avatarFromFile', () => {
  it('refuses a file over 8 MiB before decoding it', async () => {
    const createObjectURL = vi.spyOn(URL, 'createObjectURL')
    const big = { size: AVATAR_MAX_BYTES + 1, type: 'image/png' }
    await expect(avatarFromFile(big)).rejects.toThrow(TOO_LARGE)
    expect(createObjectURL).not.toHaveBeenCalled()
    createObjectURL.mockRestore()
  })
})
