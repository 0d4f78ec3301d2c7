// Shows enough of an e-mail address to recognise it, not enough to read it.

export function maskEmail(email) {
  const text = email.trim()
  const at = text.indexOf('@')
  if (at < 0) return text
  const local = Array.from(text.slice(0, at))
  const rest = text.slice(at + 1)
  const nextAt = rest.indexOf('@')
  const domain = nextAt < 0 ? rest : rest.slice(0, nextAt)
  if (local.length <= 2) return `${local.slice(0, 1).join('')}***@${domain}`
  const tail = local.length > 4 ? local.slice(-2).join('') : ''
  return `${local.slice(0, 2).join('')}****${tail}@${domain}`
}
