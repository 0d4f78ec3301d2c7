// A directive that gives a dialog the keyboard focus while it is open, keeps
// Tab and Shift+Tab inside it, and hands the focus back when it closes.
// Dialogs can stack; only the latest one holds the focus.

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]):not([type="hidden"]), [href], textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])'

const stack = []

function focusables(el) {
  return Array.from(el.querySelectorAll(FOCUSABLE)).filter(
    (node) => !node.closest('[hidden]') && node.getAttribute('aria-hidden') !== 'true',
  )
}

function onKeydown(event) {
  const top = stack[stack.length - 1]
  if (!top || event.key !== 'Tab') return
  const items = focusables(top.el)
  if (items.length === 0) {
    event.preventDefault()
    top.el.focus()
    return
  }
  const first = items[0]
  const last = items[items.length - 1]
  const active = document.activeElement
  if (event.shiftKey && (active === first || active === top.el || !top.el.contains(active))) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && (active === last || !top.el.contains(active))) {
    event.preventDefault()
    first.focus()
  }
}

function onFocusin(event) {
  const top = stack[stack.length - 1]
  if (top && !top.el.contains(event.target)) top.el.focus()
}

export const vFocusTrap = {
  mounted(el) {
    if (stack.length === 0) {
      document.addEventListener('keydown', onKeydown, true)
      document.addEventListener('focusin', onFocusin, true)
    }
    stack.push({ el, previous: document.activeElement })
    if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1')
    // The panel itself takes the focus, so that no button (some of them
    // destructive) is one Enter away from being pressed by accident.
    el.focus()
  },
  unmounted(el) {
    const at = stack.findIndex((entry) => entry.el === el)
    if (at < 0) return
    const [entry] = stack.splice(at, 1)
    if (stack.length === 0) {
      document.removeEventListener('keydown', onKeydown, true)
      document.removeEventListener('focusin', onFocusin, true)
    }
    const next = stack[stack.length - 1]
    if (next) {
      next.el.focus()
    } else if (entry.previous && entry.previous.isConnected && typeof entry.previous.focus === 'function') {
      entry.previous.focus()
    }
  },
}
