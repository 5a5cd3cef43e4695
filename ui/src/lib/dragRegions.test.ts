// Which presses move the window: the window framework's own page script (taken from its source, as
// the desktop injects it) over a message handler that records its calls, first on a small page of
// every kind of element, then on the hub's own layout.

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { pageBridgeScript } from '../../e2e/support/desktopBridge'
import MainLayout from '../layouts/MainLayout.vue'
import { createHubRouter } from '../router'

const START_DRAGGING = 'tidewell:start-dragging'
const posted: { name: string; args: unknown }[] = []

// What the desktop answers the hub's start-up calls with; anything else is refused, as it would be.
const answers: Record<string, unknown> = {
  [START_DRAGGING]: null,
  get_public_api_token: '',
  get_runtime_diagnostics: {
    shortcutRegistrationReady: true,
    shortcutRegistrationMessage: '',
    microphoneAuthorized: true,
    accessibilityTrusted: true,
    inputMonitoringTrusted: true,
  },
}

beforeAll(() => {
  ;(window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      tidewell: {
        postMessage(message: string) {
          const { name, args } = JSON.parse(message) as { name: string; args: unknown }
          posted.push({ name, args })
          const answer = name in answers ? { ok: true, value: answers[name] } : { ok: false, error: `未知命令：${name}` }
          return Promise.resolve(JSON.stringify(answer))
        },
      },
    },
  }
  new Function(pageBridgeScript())()
})

let app: App | undefined
afterEach(() => {
  app?.unmount()
  app = undefined
  document.body.innerHTML = ''
  posted.length = 0
  vi.unstubAllGlobals()
})

// Presses `element` as the user would (primary button unless told otherwise); whether the window
// was asked to move, and whether the press was kept from the page.
function press(element: Element, init: MouseEventInit = {}): { drags: boolean; prevented: boolean } {
  const before = posted.length
  const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, detail: 1, ...init })
  element.dispatchEvent(event)
  const drags = posted.slice(before).some((c) => c.name === START_DRAGGING)
  return { drags, prevented: event.defaultPrevented }
}

function byId(id: string): Element {
  const e = document.getElementById(id)
  if (!e) throw new Error(`no element #${id}`)
  return e
}

describe('a press inside a drag region', () => {
  const page = `
    <div id="region" data-drag-region>
      <img id="logo" alt="">
      <div id="head"><span id="title">Tidewell</span><span id="subtitle">Vibe Coding 助手</span></div>
      <button id="button"><svg id="icon"><path id="icon-path" d="M0 0"/></svg><span id="button-text">润色</span></button>
      <a id="link" href="#"><span id="link-text">链接</span></a>
      <input id="input"><textarea id="textarea"></textarea><select id="select"><option>一</option></select>
      <div id="role-button" role="button"><span id="role-button-text">按钮</span></div>
      <div id="editable" contenteditable="true"><b id="editable-text">可编辑</b></div>
      <div id="not-editable" contenteditable="false"><b id="not-editable-text">只读</b></div>
      <nav id="nav" class="no-drag"><span id="nav-gap"></span></nav>
      <div id="inner-region" data-drag-region><span id="inner-text">内层</span></div>
    </div>
    <div id="outside"><span id="outside-text">外面</span></div>`

  it.each([
    { id: 'region', drags: true },
    { id: 'logo', drags: true },
    { id: 'head', drags: true },
    { id: 'title', drags: true },
    { id: 'subtitle', drags: true },
    { id: 'inner-text', drags: true },
    { id: 'not-editable-text', drags: true },
    { id: 'button', drags: false },
    { id: 'icon-path', drags: false },
    { id: 'button-text', drags: false },
    { id: 'link-text', drags: false },
    { id: 'input', drags: false },
    { id: 'textarea', drags: false },
    { id: 'select', drags: false },
    { id: 'role-button-text', drags: false },
    { id: 'editable-text', drags: false },
    { id: 'nav-gap', drags: false },
    { id: 'outside-text', drags: false },
  ])('on #$id drags: $drags', ({ id, drags }) => {
    document.body.innerHTML = page
    expect(press(byId(id))).toEqual({ drags, prevented: drags })
  })

  it.each([
    { what: 'the secondary button', init: { button: 2 } },
    { what: 'the second press of a double click', init: { detail: 2 } },
  ])('moves nothing with $what', ({ init }) => {
    document.body.innerHTML = page
    expect(press(byId('logo'), init)).toEqual({ drags: false, prevented: false })
  })
})

describe('the hub layout', () => {
  async function mountHub(serviceUp: boolean) {
    vi.stubGlobal('fetch', () =>
      serviceUp
        ? Promise.resolve(new Response('{"ok":true,"name":"tidewell-ai-api"}', { status: 200 }))
        : Promise.reject(new TypeError('Failed to fetch')),
    )
    const pinia = createPinia()
    setActivePinia(pinia)
    const router = createHubRouter(createMemoryHistory())
    await router.push('/index.html')
    app = createApp(MainLayout).use(pinia).use(router)
    const host = document.createElement('div')
    document.body.appendChild(host)
    app.mount(host)
    await router.isReady()
  }

  function withText(scope: string, text: string): Element {
    const found = [...document.querySelectorAll(`${scope} *`)].find((e) => e.children.length === 0 && e.textContent?.trim() === text)
    if (!found) throw new Error(`no "${text}" in ${scope}`)
    return found
  }

  it('moves with the splash, its logo and its texts', async () => {
    await mountHub(false)
    await vi.waitFor(() => expect(document.querySelector('[data-testid="splash"]')).not.toBeNull())
    const splash = document.querySelector('[data-testid="splash"]')!
    for (const target of [splash, splash.querySelector('img')!, withText('[data-testid="splash"]', 'Tidewell'), withText('[data-testid="splash"]', '正在加载本机服务，请稍后')]) {
      expect(press(target).drags, target.outerHTML.slice(0, 80)).toBe(true)
    }
  })

  it('moves with the bands and the sidebar head, not with the entries or the content', async () => {
    await mountHub(true)
    await vi.waitFor(() => expect(document.querySelector('[data-testid="splash"]')).toBeNull())
    const bands = [...document.querySelectorAll('[data-testid="root-view"] > div[data-drag-region]')]
    expect(bands).toHaveLength(3)
    const sidebar = document.querySelector('[data-testid="sidebar"]')!
    const rows: [Element, boolean][] = [
      ...bands.map((b): [Element, boolean] => [b, true]),
      [sidebar, true],
      [sidebar.querySelector('img')!, true],
      [withText('[data-testid="sidebar"]', 'Tidewell'), true],
      [withText('[data-testid="sidebar"]', 'Vibe Coding 助手'), true],
      [sidebar.querySelector('[data-route="TextPolish"]')!, false],
      [sidebar.querySelector('[data-route="TextPolish"] svg')!, false],
      [sidebar.querySelector('[data-route="Settings"]')!, false],
      [sidebar.querySelector('label')!, false],
      [document.querySelector('[data-testid="content"]')!, false],
    ]
    for (const [target, drags] of rows) {
      expect(press(target).drags, target.outerHTML.slice(0, 80)).toBe(drags)
    }
  })
})
