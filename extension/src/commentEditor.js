// The picker's comment editor, shown by the content script in a frame over the page. Being a page
// of the extension, it lives apart from the web page: the page cannot read what is written here
// nor see the keys typed. It speaks only with the picker of its own tab, over a port named after
// the session in its address, and hands on only what the user did.

/** @param {string} id */
const $ = (id) => document.getElementById(id)
const area = /** @type {HTMLTextAreaElement} */ ($('commentInput'))
const removeButton = /** @type {HTMLButtonElement} */ ($('deleteButton'))
const cancelButton = /** @type {HTMLButtonElement} */ ($('cancelButton'))
const saveButton = /** @type {HTMLButtonElement} */ ($('saveButton'))

/** @type {chrome.runtime.Port | null} */
let port = null

// Sent once the input event that asked for it has been handled whole: the picker removes this
// frame on most messages, and a frame removed in the middle of a click or key press leaves the
// browser waiting for the rest of that event.
function send(message) {
  setTimeout(() => {
    if (port) port.postMessage(message)
  }, 0)
}

const onTrusted = (action) => (event) => {
  if (event.isTrusted) action(event)
}

saveButton.addEventListener('click', onTrusted(() => send({ type: 'save', value: area.value })))
cancelButton.addEventListener('click', onTrusted(() => send({ type: 'cancel' })))
removeButton.addEventListener('click', onTrusted(() => send({ type: 'delete' })))

// Escape, and Cmd or Ctrl with Enter, act when the key is let go: closing the editor on the key's
// way down would hand the rest of the key press to the page once the frame is gone.
let armed = null
for (const type of ['keydown', 'keypress', 'keyup']) {
  document.addEventListener(
    type,
    onTrusted((event) => {
      if (event.type === 'keydown') {
        const sending = event.key === 'Enter' && (event.metaKey || event.ctrlKey)
        armed = sending || event.key === 'Escape' ? { key: event.key, action: sending ? 'send' : 'escape' } : null
      }
      if (!armed || event.key !== armed.key) return
      event.preventDefault()
      if (event.type === 'keyup') {
        const { action } = armed
        armed = null
        send({ type: action })
      }
    }),
    true,
  )
}

async function connect() {
  const session = location.hash.slice(1)
  const tab = await chrome.tabs.getCurrent()
  if (!session || !tab || tab.id == null) return
  port = chrome.tabs.connect(tab.id, { frameId: 0, name: `tidewell-comment-editor:${session}` })
  port.onDisconnect.addListener(() => (port = null))
  port.onMessage.addListener((message) => {
    if (!message || typeof message !== 'object') return
    if (message.type === 'open') {
      area.value = String(message.comment ?? '')
      removeButton.hidden = !message.removable
      area.focus()
    } else if (message.type === 'focus') {
      area.focus()
    }
  })
}

void connect()
