// Character counting by code point, so that a character outside the basic
// plane counts once, as the user sees it.

/** Number of code points in `text`. */
export function codePointLength(text) {
  let n = 0
  for (const _ of text) n++
  return n
}

/** First code point of `text`, upper-cased; the empty text when there is none. */
export function initialOf(text) {
  for (const ch of text) return ch.toUpperCase()
  return ''
}
