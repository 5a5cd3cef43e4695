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

  it('asks about a token request only when its payload fits, and answers it by id', async () => {
    desktop.handle('respond_public_api_access_token_request', () => null)
    await mountHub()
    const dialog = () => document.querySelector('[data-testid="access-token-dialog"]')
    desktop.emit('public-api-access-token-requested', { name: '插件', expiresAt: null })
    desktop.emit('public-api-access-token-requested', null)
    await nextTick()
    expect(dialog()).toBeNull()
    desktop.emit('public-api-access-token-requested', { requestId: 'r1', name: '插件', expiresAt: null })
    await vi.waitFor(() => expect(dialog()?.textContent).toContain('永久有效'))
    ;[...dialog()!.querySelectorAll('button')].find((b) => b.textContent?.trim() === '确认授权')!.click()
    await vi.waitFor(() => expect(dialog()).toBeNull())
    expect(desktop.calls.filter((c) => c.name === 'respond_public_api_access_token_request').map((c) => c.args)).toEqual([{ requestId: 'r1', approved: true }])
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
