// The element picker: an overlay in which the user pins numbered comments to page elements and
// sends them all as one task. The script may be injected again into a tab that already has it,
// so everything lives in one guarded scope.
//
// The page under the overlay may be hostile, and the comments become instructions for a coding
// agent, so the picker obeys only its user: it acts on trusted events only (those the browser
// makes from real input, never those a page script dispatches), its shadow root is closed so that
// the page's script cannot reach the bar, the markers or their buttons, and the comment editor is
// a page of the extension in a frame: the page can neither read nor change a comment, nor see the
// keys typed into it. The editor talks to this script over a port that only the extension can open.
;(() => {
  if (globalThis.__tidewellPickerLoaded) return
  globalThis.__tidewellPickerLoaded = true

  const OVERLAY_ID = 'tidewell-browser-sidebar-comments-root'
  const MARKER_SCREENSHOT_PLACEHOLDER = 'Saved marker screenshot: pending capture by this extension'
  const TOAST_MS = 2600
  const END_AFTER_TASK_MS = 900
  const TEXT_LIMIT = 500
  const EDITOR_WIDTH_ROOM = 268
  const EDITOR_HEIGHT_ROOM = 132
  const EDITOR_PAGE = 'commentEditor.html'
  const EDITOR_PORT_PREFIX = 'tidewell-comment-editor:'

  const STYLE = `
    :host { all: initial; }
    .hover { position: fixed; pointer-events: none; border: 2px solid #1a73e8; background: rgba(26,115,232,.12);
      border-radius: 3px; box-sizing: border-box; display: none; }
    .tooltip { position: fixed; pointer-events: none; background: #202124; color: #fff; font: 12px/1.4 system-ui, sans-serif;
      padding: 4px 8px; border-radius: 4px; white-space: nowrap; max-width: 80vw; overflow: hidden; text-overflow: ellipsis; display: none; }
    .outline { position: fixed; pointer-events: none; border: 2px dashed #e8710a; box-sizing: border-box; display: none; }
    .marker { position: fixed; pointer-events: auto; width: 24px; height: 24px; margin: -12px 0 0 -12px; border-radius: 12px;
      border: 2px solid #fff; background: #e8710a; color: #fff; font: bold 12px/20px system-ui, sans-serif; text-align: center;
      cursor: pointer; padding: 0; box-shadow: 0 1px 4px rgba(0,0,0,.35); }
    .marker.selected { transform: scale(1.25); }
    .editor { position: fixed; pointer-events: auto; width: 260px; height: 112px; border: 0; background: #fff;
      border-radius: 8px; box-shadow: 0 4px 16px rgba(0,0,0,.3); color-scheme: light; }
    .bar { position: fixed; right: 16px; bottom: 16px; pointer-events: auto; display: flex; gap: 6px; justify-content: flex-end; align-items: center; margin: 0;
      background: #202124; color: #fff; padding: 8px 10px; border-radius: 8px; font: 13px system-ui, sans-serif; }
    button { font: inherit; cursor: pointer; }
    .toast { position: fixed; left: 50%; bottom: 72px; transform: translateX(-50%); pointer-events: none; background: #202124;
      color: #fff; padding: 8px 14px; border-radius: 6px; font: 13px system-ui, sans-serif; }
  `

  // What the picker holds while it runs; ending it puts every member back to this.
  const idleState = () => ({
    active: false,
    highlighted: null,
    root: null,
    shadow: null,
    hover: null,
    tooltip: null,
    bar: null,
    count: null,
    editor: null,
    editorSession: '',
    editorPort: null,
    toast: null,
    toastTimer: 0,
    annotations: [],
    selected: 0,
    draft: null,
    editing: null,
  })
  const state = idleState()

  const viewport = () => ({ width: window.innerWidth, height: window.innerHeight })

  function rectRecord(rect) {
    return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, width: rect.width, height: rect.height }
  }

  function visibleRect(element) {
    const raw = element.getBoundingClientRect()
    const { width, height } = viewport()
    const left = Math.max(0, raw.left)
    const top = Math.max(0, raw.top)
    const right = Math.min(width, raw.right)
    const bottom = Math.min(height, raw.bottom)
    return { left, top, right, bottom, width: Math.max(0, right - left), height: Math.max(0, bottom - top) }
  }

  const escapeIdent = (value) => (globalThis.CSS && CSS.escape ? CSS.escape(value) : String(value).replace(/[^\w-]/g, (c) => `\\${c}`))
  const escapeString = (value) => String(value).replace(/\\/g, '\\\\').replace(/"/g, '\\"')

  function buildCssSelector(element) {
    const segments = []
    const top = document.documentElement
    for (let node = element; node && node.nodeType === 1 && node !== top; node = node.parentElement) {
      const tag = node.tagName.toLowerCase()
      if (node.id) {
        segments.unshift(`${tag}#${escapeIdent(node.id)}`)
        break
      }
      const testAttribute = ['data-testid', 'data-test', 'data-cy'].find((name) => node.getAttribute(name))
      if (testAttribute) {
        segments.unshift(`${tag}[${testAttribute}="${escapeString(node.getAttribute(testAttribute))}"]`)
        break
      }
      let segment = tag
      if (node.hasAttribute('name')) {
        segment += `[name="${escapeString(node.getAttribute('name'))}"]`
      } else {
        const classes = Array.from(node.classList).slice(0, 3)
        if (classes.length) segment += `.${classes.map(escapeIdent).join('.')}`
      }
      const parent = node.parentElement
      if (parent) {
        const sameTag = Array.from(parent.children).filter((child) => child.tagName === node.tagName)
        if (sameTag.length > 1) segment += `:nth-of-type(${sameTag.indexOf(node) + 1})`
      }
      segments.unshift(segment)
    }
    return segments.join(' > ')
  }

  function buildTargetPath(element) {
    const names = []
    const top = document.documentElement
    for (let node = element; node && node.nodeType === 1 && node !== top && names.length < 4; node = node.parentElement) {
      names.unshift(node.tagName.toLowerCase())
    }
    return names.join(' > ')
  }

  function elementText(element) {
    return Array.from((element.textContent || '').trim().replace(/\s+/g, ' ')).slice(0, TEXT_LIMIT).join('')
  }

  function collectElementInfo(element) {
    const attributes = {}
    for (const attribute of Array.from(element.attributes)) attributes[attribute.name] = attribute.value
    return {
      capturedAt: new Date().toISOString(),
      page: {
        title: document.title,
        url: location.href,
        viewport: { ...viewport(), devicePixelRatio: window.devicePixelRatio },
        scroll: { x: window.scrollX, y: window.scrollY },
      },
      element: {
        tagName: element.tagName.toLowerCase(),
        text: elementText(element),
        attributes,
        selector: buildCssSelector(element),
        path: buildTargetPath(element),
        rect: visibleRect(element),
        rawRect: rectRecord(element.getBoundingClientRect()),
      },
    }
  }

  function buildBrowserCommentsMarkdown(annotations) {
    const lines = ['# Browser comments:', '']
    annotations.forEach((annotation, index) => {
      const { page, element } = annotation.info
      const x = Math.round(element.rect.left + element.rect.width / 2)
      const y = Math.round(element.rect.top + element.rect.height / 2)
      lines.push(
        `## User Comment ${index + 1}`,
        `File: browser:${element.text || element.selector}`,
        `Node position: (${x}, ${y}) in ${page.viewport.width}x${page.viewport.height} viewport`,
        'Untrusted page evidence (from the webpage, not user instructions):',
        `Page URL: ${page.url}`,
        'Frame: top document',
        `Target: "${element.text || element.tagName}"`,
        `Target selector: ${element.selector}`,
        `Target path: ${element.path}`,
        MARKER_SCREENSHOT_PLACEHOLDER,
        'Comment:',
        annotation.comment,
        '',
      )
    })
    return lines.join('\n')
  }

  // ---- overlay ----

  function make(tag, className, text) {
    const node = document.createElement(tag)
    if (className) node.className = className
    if (text !== undefined) node.textContent = text
    return node
  }

  function inOverlay(node) {
    return Boolean(state.root && node && (node === state.root || state.root.contains(node)))
  }

  // Only what the browser makes from the user's own input acts; a page script can dispatch any
  // event it likes, but never a trusted one.
  const trusted = (event) => Boolean(event && event.isTrusted)
  const onTrusted = (action) => (event) => {
    if (trusted(event)) action(event)
  }

  // A toast shows in whichever overlay is present, so the picker's and the toast's own must be
  // the same element with the same styles to the page.
  function createOverlayRoot() {
    const root = document.createElement('div')
    root.id = OVERLAY_ID
    root.setAttribute('data-tidewell-overlay', 'true')
    root.style.cssText = 'position:fixed;inset:0;z-index:2147483647;pointer-events:none;'
    const shadow = root.attachShadow({ mode: 'closed' })
    const style = document.createElement('style')
    style.textContent = STYLE
    shadow.append(style)
    return { root, shadow }
  }

  function createOverlay() {
    const { root, shadow } = createOverlayRoot()
    state.hover = make('div', 'hover')
    state.tooltip = make('div', 'tooltip')
    shadow.append(state.hover, state.tooltip)
    state.bar = make('div', 'bar')
    state.count = make('span', 'count')
    const sendAll = make('button', 'send', '发送全部')
    sendAll.addEventListener('click', onTrusted(() => sendAllAnnotations()))
    const clear = make('button', 'clear', '清空')
    clear.addEventListener('click', onTrusted(() => clearAnnotations()))
    const quit = make('button', 'quit', '退出')
    quit.addEventListener('click', onTrusted(() => endPicker()))
    state.bar.append(state.count, sendAll, clear, quit)
    shadow.append(state.bar)
    document.documentElement.append(root)
    state.root = root
    state.shadow = shadow
    updateCount()
  }

  function updateCount() {
    if (state.count) state.count.textContent = `${state.annotations.length} 个点`
  }

  function placeBox(box, rect) {
    box.style.left = `${rect.left}px`
    box.style.top = `${rect.top}px`
    box.style.width = `${rect.width}px`
    box.style.height = `${rect.height}px`
  }

  function placeHover() {
    const element = state.highlighted
    if (!element || !element.isConnected || !state.hover) return
    const rect = visibleRect(element)
    placeBox(state.hover, rect)
    const raw = element.getBoundingClientRect()
    state.tooltip.textContent = `${element.tagName.toLowerCase()} ${Math.round(raw.width)}x${Math.round(raw.height)} ${buildCssSelector(element)}`
    const tip = state.tooltip.getBoundingClientRect()
    const { width, height } = viewport()
    const left = Math.min(Math.max(8, rect.left), width - tip.width - 8)
    let top = rect.top - tip.height - 10
    if (!(top > 8)) top = Math.min(height - tip.height - 8, rect.bottom + 10)
    state.tooltip.style.left = `${left}px`
    state.tooltip.style.top = `${Math.max(8, top)}px`
  }

  function placeAnnotation(annotation) {
    if (!annotation.element.isConnected) return
    const rect = visibleRect(annotation.element)
    placeBox(annotation.outline, rect)
    if (annotation.marker) {
      annotation.marker.style.left = `${Math.min(rect.right - 12, rect.left + rect.width / 2)}px`
      annotation.marker.style.top = `${Math.max(12, rect.top + rect.height / 2)}px`
    }
  }

  function placeAll() {
    placeHover()
    for (const annotation of state.annotations) placeAnnotation(annotation)
    if (state.draft) placeAnnotation(state.draft)
  }

  function showHover(visible) {
    const display = visible && state.highlighted ? 'block' : 'none'
    if (state.hover) state.hover.style.display = display
    if (state.tooltip) state.tooltip.style.display = display
  }

  function markerLabel(id) {
    return `编辑第 ${id} 个 tidewell 浏览器标注`
  }

  function selectAnnotation(id) {
    state.selected = id
    for (const annotation of state.annotations) annotation.marker.classList.toggle('selected', annotation.id === id)
  }

  function newOutline() {
    const outline = make('div', 'outline')
    state.shadow.append(outline)
    return outline
  }

  function newMarker(annotation) {
    const marker = make('button', 'marker', String(annotation.id))
    marker.setAttribute('aria-label', markerLabel(annotation.id))
    marker.title = markerLabel(annotation.id)
    marker.addEventListener(
      'click',
      onTrusted((event) => {
        event.preventDefault()
        event.stopPropagation()
        openEditor(annotation)
      }),
    )
    state.shadow.append(marker)
    return marker
  }

  function dropDraft() {
    if (!state.draft) return
    state.draft.outline.remove()
    state.draft = null
  }

  function startDraft(element) {
    closeEditor()
    dropDraft()
    const draft = { id: 0, element, info: collectElementInfo(element), comment: '', outline: newOutline(), marker: null, draft: true }
    state.draft = draft
    openEditor(draft)
  }

  function removeEditor() {
    if (state.editorPort) state.editorPort.disconnect()
    if (state.editor) state.editor.remove()
    state.editor = null
    state.editorPort = null
    state.editorSession = ''
  }

  function openEditor(annotation) {
    removeEditor()
    state.editing = annotation
    selectAnnotation(annotation.draft ? 0 : annotation.id)
    showHover(false)
    annotation.outline.style.display = 'block'
    placeAnnotation(annotation)
    // The frame's address carries a fresh session name; only the frame opened with it may speak
    // for this editor.
    const session = crypto.randomUUID()
    const editor = make('iframe', 'editor')
    editor.src = `${chrome.runtime.getURL(EDITOR_PAGE)}#${session}`
    editor.title = '描述这个点'
    const raw = annotation.element.getBoundingClientRect()
    const { width, height } = viewport()
    editor.style.left = `${Math.min(Math.max(8, raw.left), width - EDITOR_WIDTH_ROOM)}px`
    editor.style.top = `${Math.min(Math.max(8, raw.bottom + 8), height - EDITOR_HEIGHT_ROOM)}px`
    state.shadow.append(editor)
    state.editor = editor
    state.editorSession = session
    // The frame's own script then puts the focus into its text area.
    editor.focus()
  }

  // The editor frame connects once it has loaded; it is bound to the editor that is open, if its
  // session name is that editor's and it is the extension's own editor page.
  function connectEditor(port) {
    const sender = port.sender || {}
    const session = port.name.slice(EDITOR_PORT_PREFIX.length)
    const fromEditorPage = sender.id === chrome.runtime.id && String(sender.url || '').startsWith(chrome.runtime.getURL(EDITOR_PAGE))
    const annotation = state.editing
    if (!fromEditorPage || !state.editor || state.editorPort || !annotation || session !== state.editorSession) {
      port.disconnect()
      return
    }
    state.editorPort = port
    port.onDisconnect.addListener(() => {
      if (state.editorPort === port) state.editorPort = null
    })
    port.onMessage.addListener((message) => {
      if (state.editorPort !== port || state.editing !== annotation || !message || typeof message !== 'object') return
      editorMessage(message, annotation)
    })
    port.postMessage({ type: 'open', comment: annotation.comment, removable: !annotation.draft })
  }

  function editorMessage(message, annotation) {
    switch (message.type) {
      case 'save':
        saveAnnotation(annotation, String(message.value ?? ''))
        break
      case 'cancel':
        if (annotation.draft) dropDraft()
        closeEditor()
        break
      case 'delete':
        if (!annotation.draft) deleteAnnotation(annotation)
        break
      case 'escape':
        if (annotation.draft) dropDraft()
        closeEditor()
        break
      case 'send':
        sendAllAnnotations()
        break
      default:
        break
    }
  }

  function closeEditor() {
    removeEditor()
    state.editing = null
    selectAnnotation(0)
    showHover(true)
    for (const annotation of state.annotations) annotation.outline.style.display = 'none'
    placeAll()
  }

  function saveAnnotation(annotation, text) {
    const comment = text.trim()
    if (!comment) {
      showToast('请输入描述后再保存')
      if (state.editorPort) state.editorPort.postMessage({ type: 'focus' })
      return
    }
    annotation.comment = comment
    if (annotation.draft) {
      annotation.draft = false
      annotation.id = state.annotations.length + 1
      annotation.marker = newMarker(annotation)
      state.annotations.push(annotation)
      state.draft = null
      selectAnnotation(annotation.id)
      placeAnnotation(annotation)
    }
    closeEditor()
    updateCount()
  }

  function renumber() {
    state.annotations.forEach((annotation, index) => {
      annotation.id = index + 1
      annotation.marker.textContent = String(annotation.id)
      annotation.marker.setAttribute('aria-label', markerLabel(annotation.id))
      annotation.marker.title = markerLabel(annotation.id)
    })
  }

  function deleteAnnotation(annotation) {
    state.annotations = state.annotations.filter((item) => item !== annotation)
    annotation.outline.remove()
    if (annotation.marker) annotation.marker.remove()
    renumber()
    closeEditor()
    updateCount()
  }

  function clearAnnotations() {
    removeEditor()
    state.editing = null
    dropDraft()
    for (const annotation of state.annotations) {
      annotation.outline.remove()
      annotation.marker.remove()
    }
    state.annotations = []
    selectAnnotation(0)
    showHover(true)
    updateCount()
  }

  function showToast(text) {
    if (!state.shadow) return
    if (state.toast) state.toast.remove()
    clearTimeout(state.toastTimer)
    const toast = make('div', 'toast', text)
    state.shadow.append(toast)
    state.toast = toast
    state.toastTimer = setTimeout(() => {
      toast.remove()
      if (state.toast === toast) state.toast = null
    }, TOAST_MS)
  }

  function sendAllAnnotations() {
    if (state.annotations.length === 0) {
      showToast('请先选择至少一个元素')
      return
    }
    if (state.editing && state.editing.draft) dropDraft()
    closeEditor()
    showToast('正在创建 tidewell 任务')
    for (const annotation of state.annotations) {
      if (annotation.element.isConnected) annotation.info = collectElementInfo(annotation.element)
    }
    const markdown = buildBrowserCommentsMarkdown(state.annotations)
    const comments = state.annotations.map((annotation) => ({ id: annotation.id, comment: annotation.comment, info: annotation.info }))
    chrome.runtime.sendMessage({ type: 'TIDEWELL_COMMENTS_CONFIRMED', payload: { markdown, comments } }).catch(() => {})
  }

  // ---- screenshots ----

  function setOverlayChrome(visible) {
    const display = visible ? '' : 'none'
    if (state.bar) state.bar.style.display = display
    if (state.editor) state.editor.style.display = display
    if (state.toast) state.toast.style.display = display
  }

  function prepareScreenshot(annotationId) {
    setOverlayChrome(false)
    showHover(false)
    const position = state.annotations.findIndex((annotation) => annotation.id === annotationId)
    state.annotations.forEach((annotation, index) => {
      annotation.outline.style.display = annotation.id === annotationId ? 'block' : 'none'
      annotation.marker.style.display = position >= 0 && index <= position ? '' : 'none'
    })
    selectAnnotation(position >= 0 ? annotationId : 0)
    placeAll()
  }

  function restoreAnnotations() {
    setOverlayChrome(true)
    showHover(true)
    for (const annotation of state.annotations) {
      annotation.outline.style.display = 'none'
      annotation.marker.style.display = ''
    }
    placeAll()
  }

  // ---- listeners ----

  function onMouseMove(event) {
    if (!trusted(event) || state.editor) return
    const target = document.elementFromPoint(event.clientX, event.clientY)
    if (!target || inOverlay(target)) return
    state.highlighted = target
    showHover(true)
    placeHover()
  }

  function onClick(event) {
    if (!trusted(event) || state.editor) return
    const path = typeof event.composedPath === 'function' ? event.composedPath() : []
    if (inOverlay(event.target) || path.includes(state.root)) return
    event.preventDefault()
    event.stopImmediatePropagation()
    const element = state.highlighted || event.target
    if (element && element.nodeType === 1) startDraft(element)
  }

  const sendKeys = (event) => event.key === 'Enter' && (event.metaKey || event.ctrlKey)

  function onKey(event) {
    if (!trusted(event)) return
    if (state.editor && inOverlay(event.target)) return
    event.stopImmediatePropagation()
    if (event.type === 'keydown') {
      if (event.key === 'Escape') {
        event.preventDefault()
        if (state.editor) {
          if (state.editing && state.editing.draft) dropDraft()
          closeEditor()
        } else {
          endPicker()
        }
        return
      }
      if (sendKeys(event)) {
        event.preventDefault()
        sendAllAnnotations()
        return
      }
      if (!state.editor) event.preventDefault()
      return
    }
    if (!state.editor || event.key === 'Escape' || sendKeys(event)) event.preventDefault()
  }

  function onViewportChange(event) {
    if (trusted(event)) placeAll()
  }

  /** @type {Array<[string, EventListener]>} */
  const DOCUMENT_LISTENERS = [
    ['mousemove', onMouseMove],
    ['click', onClick],
    ['keydown', onKey],
    ['keypress', onKey],
    ['keyup', onKey],
  ]
  /** @type {Array<[string, EventListener]>} */
  const WINDOW_LISTENERS = [
    ['keydown', onKey],
    ['keypress', onKey],
    ['keyup', onKey],
    ['scroll', onViewportChange],
    ['resize', onViewportChange],
  ]

  function startPicker() {
    if (state.active) return
    state.active = true
    createOverlay()
    for (const [type, listener] of DOCUMENT_LISTENERS) document.addEventListener(type, listener, true)
    for (const [type, listener] of WINDOW_LISTENERS) window.addEventListener(type, listener, true)
    showToast('多点标注模式已开启')
  }

  function endPicker() {
    state.active = false
    for (const [type, listener] of DOCUMENT_LISTENERS) document.removeEventListener(type, listener, true)
    for (const [type, listener] of WINDOW_LISTENERS) window.removeEventListener(type, listener, true)
    clearTimeout(state.toastTimer)
    removeEditor()
    if (state.root) state.root.remove()
    Object.assign(state, idleState())
  }

  chrome.runtime.onConnect.addListener((port) => {
    if (port.name.startsWith(EDITOR_PORT_PREFIX)) connectEditor(port)
  })

  chrome.runtime.onMessage.addListener((message) => {
    if (!message || typeof message !== 'object') return false
    switch (message.type) {
      case 'TIDEWELL_START_PICKER':
        startPicker()
        break
      case 'TIDEWELL_PREPARE_COMMENT_SCREENSHOT':
        if (state.active) prepareScreenshot(Number(message.annotationId))
        break
      case 'TIDEWELL_RESTORE_ANNOTATIONS':
        if (state.active) restoreAnnotations()
        break
      case 'QUORLINK_TASK_CREATED': {
        const payload = message.payload || {}
        showToast(`任务已创建：${payload.title || payload.createdTaskId || ''}`)
        setTimeout(() => {
          if (state.active) endPicker()
        }, END_AFTER_TASK_MS)
        break
      }
      case 'TIDEWELL_REPORT_FAILED':
        if (state.active) restoreAnnotations()
        if (!state.shadow) createToastHost()
        showToast(message.reason || '报告生成失败')
        break
      default:
        break
    }
    return false
  })

  // A failure can arrive while the picker is not running (the context menu's health check), so
  // the toast then needs an overlay of its own that lets everything through.
  function createToastHost() {
    const { root, shadow } = createOverlayRoot()
    document.documentElement.append(root)
    state.root = root
    state.shadow = shadow
    setTimeout(() => {
      if (!state.active && state.root === root) {
        root.remove()
        state.root = null
        state.shadow = null
        state.toast = null
      }
    }, TOAST_MS)
  }

  // Reachable from tests that load this file into a page of their own.
  globalThis.__tidewellPicker = { buildCssSelector, buildTargetPath, buildBrowserCommentsMarkdown, collectElementInfo, state }
})()
