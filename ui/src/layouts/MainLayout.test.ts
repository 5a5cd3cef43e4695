import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { createHubRouter } from '../router'
import { useCodexConnectionStore } from '../stores/codexConnection'
import { usePermissionStore } from '../stores/permission'
import { useTextPolishStore } from '../stores/textPolish'
import { useVoicePolishStore } from '../stores/voicePolish'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import MainLayout from './MainLayout.vue'

let desktop: FakeDesktop
let app: App | undefined
let router: Router
let pinia: ReturnType<typeof createPinia>

async function mountHub() {
  pinia = createPinia()
  setActivePinia(pinia)
  router = createHubRouter(createMemoryHistory())
  await router.push('/index.html')
  app = createApp(MainLayout).use(pinia).use(router)
  const host = document.createElement('div')
  document.body.appendChild(host)
  app.mount(host)
  await router.isReady()
  await vi.waitFor(() => expect(desktop.listenerCount('public-api-access-token-requested')).toBe(1))
}

beforeEach(() => {
  vi.stubGlobal('fetch', () => Promise.resolve(new Response('{"ok":true,"name":"tidewell-ai-api"}', { status: 200 })))
  desktop = installFakeDesktop({
    get_public_api_token: () => '',
    get_runtime_diagnostics: () => ({ shortcutRegistrationReady: true, shortcutRegistrationMessage: '', microphoneAuthorized: true, accessibilityTrusted: true, inputMonitoringTrusted: true }),
    run_app_voice_polish: () => ({ outputText: '' }),
  })
})

afterEach(() => {
  app?.unmount()
  app = undefined
  desktop.uninstall()
  vi.unstubAllGlobals()
})

describe('the hub layout', () => {
  it('lands on "/voice-polish" and follows the ten view names of "hub-switch-view"', async () => {
    await mountHub()
    expect(router.currentRoute.value.fullPath).toBe('/voice-polish')
    const names: [string, string][] = [
      ['textPolish', '/text-polish'],
      ['shortcutBinding', '/shortcut-binding'],
      ['sessionManage', '/session-manage'],
      ['taskManage', '/task-manage'],
      ['permission', '/permission'],
      ['modelManage', '/model-manage'],
      ['httpApiDoc', '/http-api-doc'],
      ['settings', '/settings'],
      ['dictionary', '/voice-polish/dictionary'],
      ['voicePolish', '/voice-polish'],
    ]
    for (const [name, path] of names) {
      desktop.emit('hub-switch-view', name)
      // Each view is its own chunk, loaded on first use: on a busy machine that takes more than the
      // default second.
      await vi.waitFor(() => expect(router.currentRoute.value.path).toBe(path), { timeout: 10_000 })
    }
    for (const ignored of ['myApp', 'VoicePolish', 42]) {
      desktop.emit('hub-switch-view', ignored)
      await nextTick()
      expect(router.currentRoute.value.path).toBe('/voice-polish')
    }
  }, 60_000)

  it('puts notices into the permission message and starts the modes it knows', async () => {
    await mountHub()
    const polish = vi.spyOn(useTextPolishStore(), 'polishSelectedText')
    desktop.emit('hub-show-notice', { message: '语音输入完成', state: 'success' })
    expect(usePermissionStore().message).toBe('语音输入完成')
    for (const mode of ['asr', 'dictate', 'polish', 'other']) {
      desktop.emit('hub-start-mode', mode)
      // One voice run at a time: the next mode starts once the last run has answered.
      await vi.waitFor(() => expect(useVoicePolishStore().running).toBe(false))
    }
    await vi.waitFor(() =>
      expect(desktop.calls.filter((c) => c.name === 'run_app_voice_polish').map((c) => c.args)).toEqual([
        { mode: 'asr', targetApp: '' },
        { mode: 'dictate', targetApp: '' },
      ]),
    )
    expect(polish).toHaveBeenCalledTimes(1)
  })

  const dialog = () => document.querySelector('[data-testid="access-token-dialog"]')
  // What the dialog says about the request: its three rows, then the line of the origin.
  const shown = () => {
    const rows = [...dialog()!.querySelectorAll('dt')].map((dt) => [dt.textContent!.trim(), dt.nextElementSibling!.textContent!.trim()])
    return { rows, origin: dialog()!.querySelector('[data-testid="access-token-origin"]')!.textContent!.trim() }
  }

  it.each([
    {
      name: 'a request with its origin',
      payload: { requestId: 'r1', name: 'Chrome 插件', expiresAt: '2027-01-01T00:00:00Z', origin: 'chrome-extension://abcdef' },
      rows: [['申请方', 'Chrome 插件'], ['有效期', '2027-01-01T00:00:00Z'], ['请求 ID', 'r1']],
      origin: '来源：chrome-extension://abcdef',
      button: '确认授权',
      answer: { requestId: 'r1', approved: true },
    },
    {
      name: 'an older request without an origin',
      payload: { requestId: 'r2', name: '插件', expiresAt: null },
      rows: [['申请方', '插件'], ['有效期', '永久有效'], ['请求 ID', 'r2']],
      origin: '来源：未知',
      button: '拒绝',
      answer: { requestId: 'r2', approved: false },
    },
    {
      name: 'a request whose origin is null',
      payload: { requestId: 'r3', name: '插件', expiresAt: null, origin: null },
      rows: [['申请方', '插件'], ['有效期', '永久有效'], ['请求 ID', 'r3']],
      origin: '来源：未知',
      button: '确认授权',
      answer: { requestId: 'r3', approved: true },
    },
    {
      name: 'a request whose origin is empty',
      payload: { requestId: 'r4', name: '插件', origin: '' },
      rows: [['申请方', '插件'], ['有效期', '永久有效'], ['请求 ID', 'r4']],
      origin: '来源：未知',
      button: '拒绝',
      answer: { requestId: 'r4', approved: false },
    },
    {
      name: 'a request without id or name',
      payload: { expiresAt: null, origin: 'http://localhost:5173' },
      rows: [['申请方', '-'], ['有效期', '永久有效'], ['请求 ID', '-']],
      origin: '来源：http://localhost:5173',
      button: '拒绝',
      answer: { requestId: '', approved: false },
    },
  ])('shows $name and answers it by id', async ({ payload, rows, origin, button, answer }) => {
    desktop.handle('respond_public_api_access_token_request', () => null)
    await mountHub()
    desktop.emit('public-api-access-token-requested', payload)
    await vi.waitFor(() => expect(dialog()).not.toBeNull())
    expect(shown()).toEqual({ rows, origin })
    ;[...dialog()!.querySelectorAll('button')].find((b) => b.textContent?.trim() === button)!.click()
    await vi.waitFor(() => expect(dialog()).toBeNull())
    expect(desktop.calls.filter((c) => c.name === 'respond_public_api_access_token_request').map((c) => c.args)).toEqual([answer])
  })

  it('drops a token request whose payload does not fit', async () => {
    await mountHub()
    for (const payload of [null, 'r1', { requestId: 1, name: '插件' }, { requestId: 'r1', name: '插件', origin: 7 }]) {
      desktop.emit('public-api-access-token-requested', payload)
    }
    await nextTick()
    expect(dialog()).toBeNull()
    desktop.emit('public-api-access-token-requested', { requestId: 'r1', name: '插件' })
    await vi.waitFor(() => expect(dialog()).not.toBeNull())
  })

  it('starts the Codex poll and stops everything when removed', async () => {
    await mountHub()
    expect(useCodexConnectionStore().pollingStarted).toBe(true)
    app!.unmount()
    app = undefined
    expect(useCodexConnectionStore().pollingStarted).toBe(false)
    for (const event of ['hub-switch-view', 'hub-show-notice', 'hub-start-mode', 'public-api-access-token-requested']) {
      expect(desktop.listenerCount(event)).toBe(0)
    }
  })
})
