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

/**
 * Holds an edit of a text field to `max` code points, the way a length limit
 * on the field would: what was there before stays (even beyond the limit), and
 * whatever the edit inserted beyond it is dropped from just before the caret.
 * `caret` is the field's caret after the edit, in UTF-16 units.
 * @returns {{ text: string, caret: number }}
 */
export function limitEdit(before, after, caret, max) {
  const at = caret ?? after.length
  let excess = codePointLength(after) - Math.max(max, codePointLength(before))
  if (excess <= 0) return { text: after, caret: at }
  let start = at
  while (excess > 0 && start > 0) {
    const low = after.charCodeAt(start - 1)
    const high = start > 1 ? after.charCodeAt(start - 2) : 0
    start -= low >= 0xdc00 && low <= 0xdfff && high >= 0xd800 && high <= 0xdbff ? 2 : 1
    excess--
  }
  return { text: after.slice(0, start) + after.slice(at), caret: start }
}
