// Geometry of the tile-to-page morph and its reverse: the transform that lays
// one rectangle onto another, scaled about the top-left corner.

/**
 * @param {{left: number, top: number, width: number, height: number}} from
 * @param {{left: number, top: number, width: number, height: number}} to
 */
export function morphTransform(from, to) {
  const sx = to.width / Math.max(from.width, 1)
  const sy = to.height / Math.max(from.height, 1)
  const dx = to.left - from.left
  const dy = to.top - from.top
  return `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})`
}

export const MORPH_MS = 260
export const MORPH_EASE = 'cubic-bezier(.22,1,.36,1)'
export const SHRINK_MS = 240
export const SHRINK_EASE = 'cubic-bezier(.4,0,.6,1)'

/** Inline styles that grow a tile onto the page panel. */
export function growStyles(tileRect, panelRect) {
  return {
    zIndex: '5',
    transformOrigin: '0 0',
    transition: `transform ${MORPH_MS}ms ${MORPH_EASE}, border-radius 200ms ease, box-shadow 240ms ease`,
    transform: morphTransform(tileRect, panelRect),
    borderRadius: '18px',
    boxShadow: '0 30px 90px rgba(0,0,0,.55)',
  }
}

/** Inline styles that shrink the page panel back onto its origin. */
export function shrinkStyles(panelRect, originRect) {
  return {
    transformOrigin: '0 0',
    transition: `transform ${SHRINK_MS}ms ${SHRINK_EASE}, opacity 180ms linear`,
    transform: morphTransform(panelRect, originRect),
    opacity: '0.15',
  }
}
