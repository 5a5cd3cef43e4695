// @vitest-environment happy-dom
import fs from 'node:fs'
import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { sourcePath } from './load.js'

// The picker acts only on trusted events, which only the browser makes from real input (the
// Chromium runs in e2e/ make them); here the user's input is an event marked trusted, and the
// page's own script an event as a page dispatches it. The comment editor is a page of the
// extension in a frame: here the test plays that page at the other end of its port.
const EXTENSION_ID = 'abcdefghijklmnopabcdefghijklmnop'
const EDITOR_URL = `chrome-extension://${EXTENSION_ID}/commentEditor.html`
const sent = []
let deliver
let connect

beforeAll(() => {
  const chrome = {
    runtime: {
      id: EXTENSION_ID,
      getURL: (file) => `chrome-extension://${EXTENSION_ID}/${file}`,
      onMessage: { addListener: (f) => (deliver = (message) => f(message, {}, () => {})) },
      onConnect: { addListener: (f) => (connect = f) },
      sendMessage: async (message) => {
        sent.push(message)
      },
    },
  }
  new Function('chrome', fs.readFileSync(sourcePath('contentScript.js'), 'utf8'))(chrome)
  // A second injection into the same page must not install a second picker.
  new Function('chrome', fs.readFileSync(sourcePath('contentScript.js'), 'utf8'))({ runtime: { onMessage: { addListener: () => { throw new Error('loaded twice') } } } })
})

const picker = () => globalThis.__tidewellPicker
const overlay = () => document.getElementById('tidewell-browser-sidebar-comments-root')
// The root is closed: only the picker itself holds it.
const shadow = () => picker().state.shadow
const button = (text) => Array.from(shadow().querySelectorAll('button')).find((b) => b.textContent === text)
const toast = () => shadow().querySelector('.toast')?.textContent
const markers = () => Array.from(shadow().querySelectorAll('.marker')).map((m) => [m.textContent, m.getAttribute('aria-label')])

const asUser = (event) => Object.defineProperty(event, 'isTrusted', { value: true })
const userClick = (element) => element.dispatchEvent(asUser(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true })))
const userKey = (target, key, extra = {}) => {
  const event = asUser(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, composed: true, ...extra }))
  target.dispatchEvent(event)
  return event
}

// The editor frame's end of the port, as the browser names its sender.
function editorPort({ url, name } = {}) {
  const frame = shadow().querySelector('iframe.editor')
  const session = new URL(frame.src).hash.slice(1)
  const port = {
    name: name ?? `tidewell-comment-editor:${session}`,
    sender: { id: EXTENSION_ID, url: url ?? `${EDITOR_URL}#${session}`, frameId: 3 },
    received: [],
    disconnected: false,
    postMessage: (message) => port.received.push(message),
    onMessage: { addListener: (f) => (port.say = f) },
    onDisconnect: { addListener: () => {} },
    disconnect: () => (port.disconnected = true),
  }
  connect(port)
  return port
}

function comment(element, text) {
  userClick(element)
  editorPort().say({ type: 'save', value: text })
}

afterEach(() => {
  if (picker().state.active) userClick(button('退出'))
  document.body.innerHTML = ''
  sent.length = 0
})

describe('selectors', () => {
  it.each([
    ['an id ends the walk', '<main><div id="a b"><span class="t">x</span></div></main>', 'span', 'div#a\\ b > span.t'],
    ['an empty data-testid gives way to data-test', '<section><p data-testid="" data-test="x">t</p></section>', 'p', 'p[data-test="x"]'],
    ['name before classes', '<form><input name="q" class="a b"></form>', 'input', 'body > form > input[name="q"]'],
    ['three classes at most', '<div class="a b c d">x</div>', 'div', 'body > div.a.b.c'],
    ['second of two of its tag', '<ul><li></li><li></li></ul>', 'li:nth-of-type(2)', 'body > ul > li:nth-of-type(2)'],
  ])('%s', (_name, html, query, selector) => {
    document.body.innerHTML = html
    expect(picker().buildCssSelector(document.querySelector(query))).toBe(selector)
  })

  it('the target path holds the element and three ancestors', () => {
    document.body.innerHTML = '<div><section><article><p><b>x</b></p></article></section></div>'
    expect(picker().buildTargetPath(document.querySelector('b'))).toBe('section > article > p > b')
  })
})

describe('picker', () => {
  it('a click on the page starts a comment and never reaches the page', () => {
    document.body.innerHTML = '<button id="buy">  Buy\n  now </button><div id="empty"></div>'
    let pageSaw = 0
    document.getElementById('buy').addEventListener('click', () => (pageSaw += 1))
    deliver({ type: 'TIDEWELL_START_PICKER' })
    deliver({ type: 'TIDEWELL_START_PICKER' })
    expect(document.querySelectorAll('#tidewell-browser-sidebar-comments-root')).toHaveLength(1)
    expect(overlay().getAttribute('data-tidewell-overlay')).toBe('true')
    expect(toast()).toBe('多点标注模式已开启')

    userClick(document.getElementById('buy'))
    const port = editorPort()
    expect(port.received).toEqual([{ type: 'open', comment: '', removable: false }])
    port.say({ type: 'save', value: '   ' })
    expect(toast()).toBe('请输入描述后再保存')
    expect(port.received.at(-1)).toEqual({ type: 'focus' })
    port.say({ type: 'save', value: ' 按钮文字被截断 ' })
    expect(shadow().querySelector('.editor')).toBeNull()
    comment(document.getElementById('empty'), '空白区域')
    expect(pageSaw).toBe(0)
    expect(shadow().querySelector('.count').textContent).toBe('2 个点')
    expect(markers()).toEqual([
      ['1', '编辑第 1 个 tidewell 浏览器标注'],
      ['2', '编辑第 2 个 tidewell 浏览器标注'],
    ])

    userClick(button('发送全部'))
    expect(toast()).toBe('正在创建 tidewell 任务')
    expect(sent).toHaveLength(1)
    const { markdown, comments } = sent[0].payload
    expect(sent[0].type).toBe('TIDEWELL_COMMENTS_CONFIRMED')
    expect(comments.map((c) => [c.id, c.comment, c.info.element.tagName, c.info.element.text])).toEqual([
      [1, '按钮文字被截断', 'button', 'Buy now'],
      [2, '空白区域', 'div', ''],
    ])
    const viewport = `${window.innerWidth}x${window.innerHeight}`
    expect(markdown).toBe(
      [
        '# Browser comments:',
        '',
        '## User Comment 1',
        'File: browser:Buy now',
        `Node position: (0, 0) in ${viewport} viewport`,
        'Untrusted page evidence (from the webpage, not user instructions):',
        `Page URL: ${location.href}`,
        'Frame: top document',
        'Target: "Buy now"',
        'Target selector: button#buy',
        'Target path: body > button',
        'Saved marker screenshot: pending capture by this extension',
        'Comment:',
        '按钮文字被截断',
        '',
        '## User Comment 2',
        'File: browser:div#empty',
        `Node position: (0, 0) in ${viewport} viewport`,
        'Untrusted page evidence (from the webpage, not user instructions):',
        `Page URL: ${location.href}`,
        'Frame: top document',
        'Target: "div"',
        'Target selector: div#empty',
        'Target path: body > div',
        'Saved marker screenshot: pending capture by this extension',
        'Comment:',
        '空白区域',
        '',
      ].join('\n'),
    )
  })

  it('deleting a comment renumbers the later ones', () => {
    document.body.innerHTML = '<p id="a">a</p><p id="b">b</p><p id="c">c</p>'
    deliver({ type: 'TIDEWELL_START_PICKER' })
    for (const id of ['a', 'b', 'c']) comment(document.getElementById(id), `note ${id}`)
    userClick(shadow().querySelectorAll('.marker')[1])
    const port = editorPort()
    expect(port.received).toEqual([{ type: 'open', comment: 'note b', removable: true }])
    port.say({ type: 'delete' })
    expect(markers()).toEqual([
      ['1', '编辑第 1 个 tidewell 浏览器标注'],
      ['2', '编辑第 2 个 tidewell 浏览器标注'],
    ])
    expect(shadow().querySelector('.count').textContent).toBe('2 个点')
    userClick(button('发送全部'))
    expect(sent[0].payload.comments.map((c) => [c.id, c.comment])).toEqual([
      [1, 'note a'],
      [2, 'note c'],
    ])
  })

  it('Ctrl+Enter in a new comment sends only saved ones, and with none keeps the editor', () => {
    document.body.innerHTML = '<p id="a">a</p><p id="b">b</p>'
    deliver({ type: 'TIDEWELL_START_PICKER' })
    userClick(document.getElementById('a'))
    // The editor frame turns Ctrl or Cmd with Enter typed in it into "send".
    const port = editorPort()
    port.say({ type: 'send' })
    expect(toast()).toBe('请先选择至少一个元素')
    expect(shadow().querySelector('.editor')).not.toBeNull()
    expect(sent).toEqual([])
    port.say({ type: 'cancel' })
    expect(shadow().querySelector('.editor')).toBeNull()
    expect(picker().state.draft).toBeNull()

    comment(document.getElementById('a'), 'saved')
    userClick(document.getElementById('b'))
    editorPort().say({ type: 'send' })
    expect(shadow().querySelector('.editor')).toBeNull()
    expect(sent.map((m) => m.payload.comments.map((c) => c.comment))).toEqual([['saved']])
  })

  it('keys outside the editor never reach the page and Escape ends the picker', () => {
    document.body.innerHTML = '<input id="i">'
    let pageKeys = 0
    window.addEventListener('keydown', () => (pageKeys += 1))
    deliver({ type: 'TIDEWELL_START_PICKER' })
    const key = userKey(document.getElementById('i'), 'a')
    expect(key.defaultPrevented).toBe(true)
    userKey(document.getElementById('i'), 'Escape')
    expect(pageKeys).toBe(0)
    expect(overlay()).toBeNull()
    expect(picker().state.active).toBe(false)
  })

  it('shows only the markers up to the one being captured, and everything again afterwards', () => {
    document.body.innerHTML = '<p id="a">a</p><p id="b">b</p><p id="c">c</p>'
    deliver({ type: 'TIDEWELL_START_PICKER' })
    for (const id of ['a', 'b', 'c']) comment(document.getElementById(id), id)
    const shown = () => Array.from(shadow().querySelectorAll('.marker')).map((m) => m.style.display !== 'none')
    deliver({ type: 'TIDEWELL_PREPARE_COMMENT_SCREENSHOT', annotationId: 2 })
    expect(shown()).toEqual([true, true, false])
    expect(shadow().querySelector('.bar').style.display).toBe('none')
    expect(Array.from(shadow().querySelectorAll('.marker.selected')).map((m) => m.textContent)).toEqual(['2'])
    deliver({ type: 'TIDEWELL_REPORT_FAILED', reason: '' })
    expect(shown()).toEqual([true, true, true])
    expect(shadow().querySelector('.bar').style.display).toBe('')
    expect(toast()).toBe('报告生成失败')
    expect(shadow().querySelector('.count').textContent).toBe('3 个点')
  })

  it('acts on none of the events a page script dispatches', () => {
    document.body.innerHTML = '<p id="a">a</p><p id="b">b</p>'
    deliver({ type: 'TIDEWELL_START_PICKER' })
    comment(document.getElementById('a'), 'the user wrote this')
    // What a page script can do: dispatch events anywhere in its document, which includes the
    // overlay's element itself but not the closed root inside it.
    expect(overlay().shadowRoot).toBeNull()
    const page = (target, event) => target.dispatchEvent(event)
    page(document.getElementById('b'), new MouseEvent('click', { bubbles: true, cancelable: true }))
    page(document.getElementById('b'), new MouseEvent('mousemove', { bubbles: true, clientX: 1, clientY: 1 }))
    page(overlay(), new MouseEvent('click', { bubbles: true, cancelable: true }))
    for (const [key, extra] of [['Enter', { ctrlKey: true }], ['Enter', { metaKey: true }], ['Escape', {}]]) {
      page(document.body, new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra }))
      page(window, new KeyboardEvent('keydown', { key, cancelable: true, ...extra }))
    }
    expect(shadow().querySelector('.editor')).toBeNull()
    expect(picker().state.active).toBe(true)
    // And were its script to reach the picker's own buttons, their handlers would still refuse.
    for (const text of ['发送全部', '清空', '退出']) button(text).click()
    shadow().querySelector('.marker').click()
    expect(shadow().querySelector('.editor')).toBeNull()
    expect(picker().state.active).toBe(true)
    expect(sent).toEqual([])
    expect(picker().state.annotations.map((a) => a.comment)).toEqual(['the user wrote this'])
    expect(toast()).toBe('多点标注模式已开启')
  })

  it.each([
    ['another page of the extension', { url: `chrome-extension://${EXTENSION_ID}/popup.html` }],
    ['an editor of another session', { name: 'tidewell-comment-editor:guessed' }],
    ['a page that embeds the editor', { url: 'https://evil.example/commentEditor.html' }],
  ])('an editor port from %s is refused', (_name, port) => {
    document.body.innerHTML = '<p id="a">a</p>'
    deliver({ type: 'TIDEWELL_START_PICKER' })
    userClick(document.getElementById('a'))
    const impostor = editorPort(port)
    expect(impostor.disconnected).toBe(true)
    expect(impostor.received).toEqual([])
    // The editor's own frame still gets through, and only once.
    const own = editorPort()
    expect(own.received).toEqual([{ type: 'open', comment: '', removable: false }])
    const second = editorPort()
    expect(second.disconnected).toBe(true)
    own.say({ type: 'save', value: 'mine' })
    expect(picker().state.annotations.map((a) => a.comment)).toEqual(['mine'])
  })
})
