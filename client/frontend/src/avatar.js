// Avatar helpers: the placeholder colours derived from a name, and turning a
// chosen picture into the small square JPEG that the profile stores.

export const AVATAR_MAX_BYTES = 8 * 1024 * 1024
export const AVATAR_SIDE = 256
export const AVATAR_QUALITY = 0.9

export const TOO_LARGE = '图片太大了（超过 8MB）'
export const DECODE_FAILED = '图片读取失败'
export const NO_CANVAS = '浏览器不支持图片处理'

/** Hue in degrees, stable for a name. */
export function avatarHue(name) {
  let hue = 0
  for (const ch of name) hue = (hue * 31 + ch.charCodeAt(0)) % 360
  return hue
}

/** Background of the initial shown when there is no picture. */
export function avatarGradient(name) {
  const hue = avatarHue(name)
  return `linear-gradient(135deg, hsl(${hue} 80% 62%), hsl(${(hue + 48) % 360} 78% 54%))`
}

/** The largest centred square of a width × height picture. */
export function centredSquare(width, height) {
  const side = Math.min(width, height)
  return { x: Math.floor((width - side) / 2), y: Math.floor((height - side) / 2), side }
}

/**
 * Decodes a picture file into an image element.
 * @param {Blob} file
 * @returns {Promise<HTMLImageElement>}
 */
export function decodePicture(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file)
    const img = new Image()
    img.onload = () => {
      URL.revokeObjectURL(url)
      if (img.naturalWidth > 0 && img.naturalHeight > 0) resolve(img)
      else reject(new Error(DECODE_FAILED))
    }
    img.onerror = () => {
      URL.revokeObjectURL(url)
      reject(new Error(DECODE_FAILED))
    }
    img.src = url
  })
}

/**
 * Draws the centred square of `img` onto a 256 × 256 canvas and encodes it.
 * @param {CanvasImageSource & {naturalWidth: number, naturalHeight: number}} img
 * @param {() => HTMLCanvasElement} makeCanvas
 * @returns {string} a JPEG data URL
 */
export function squareJpeg(img, makeCanvas = () => document.createElement('canvas')) {
  const canvas = makeCanvas()
  canvas.width = AVATAR_SIDE
  canvas.height = AVATAR_SIDE
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error(NO_CANVAS)
  const { x, y, side } = centredSquare(img.naturalWidth, img.naturalHeight)
  ctx.imageSmoothingEnabled = true
  ctx.imageSmoothingQuality = 'high'
  ctx.drawImage(img, x, y, side, side, 0, 0, AVATAR_SIDE, AVATAR_SIDE)
  return canvas.toDataURL('image/jpeg', AVATAR_QUALITY)
}

/**
 * The whole picture step: size check, decode, crop and encode.
 * @param {Blob} file
 * @returns {Promise<string>}
 */
export async function avatarFromFile(file) {
  if (file.size > AVATAR_MAX_BYTES) throw new Error(TOO_LARGE)
  return squareJpeg(await decodePicture(file))
}
