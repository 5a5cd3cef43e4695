import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { useSettingsStore } from '../stores/settings'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import PermissionView from './PermissionView.vue'

let desktop: FakeDesktop | undefined
let app: App | undefined
let host: HTMLElement

const diagnostics = (over: Record<string, unknown> = {}) => ({
  shortcutRegistrationReady: false,
  shortcutRegistrationMessage: '',
  microphoneAuthorized: false,
  accessibilityTrusted: true,
  inputMonitoringTrusted: false,
  ...over,
})
const row = (key: string) => host.querySelector(`[data-testid="permission-row-${key}"]`) as HTMLElement | null
const badge = (key: string) => row(key)?.querySelector('[data-testid="permission-badge"]')?.textContent?.trim()
const grantButton = (key: string) => row(key)!.querySelector('button') as HTMLButtonElement

async function mount() {
  const pinia = createPinia()
  setActivePinia(pinia)
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(PermissionView).use(pinia)
  app.mount(host)
  await vi.waitFor(() => expect(row('microphone')).not.toBeNull())
}

beforeEach(() => {
  vi.stubGlobal('fetch', async () => new Response('{"ok":true,"name":"tidewell-ai-api"}', { status: 200 }))
})

afterEach(() => {
  app?.unmount()
  app = undefined
  host.remove()
  desktop?.uninstall()
  desktop = undefined
  vi.unstubAllGlobals()
})

describe('the permission view', () => {
  it('lists the system permissions and the shortcut ability, never the service item', async () => {
    desktop = installFakeDesktop({ get_runtime_diagnostics: () => diagnostics(), get_public_api_token: () => '' })
    await mount()
    expect(row('httpApi')).toBeNull()
    expect(badge('microphone')).toBe('未授权')
    expect(badge('accessibility')).toBe('已授权')
    expect(row('shortcut')!.textContent).toContain('全局快捷键')
    expect(row('shortcut')!.querySelector('button')).toBeNull()
    expect(host.textContent).toContain('检查 Tidewell 在这台电脑上录音、读取选中文本、自动粘贴和响应全局快捷键所需的系统授权。')
  })

  it.each([
    ['microphone', false, ['request_microphone_access', 'open_microphone_settings', 'get_runtime_diagnostics']],
    ['microphone', true, ['request_microphone_access', 'get_runtime_diagnostics']],
    ['inputMonitoring', false, ['request_input_monitoring_access', 'open_input_monitoring_settings', 'get_runtime_diagnostics']],
    ['accessibility', true, ['open_accessibility_settings', 'get_runtime_diagnostics']],
  ])('granting %s (request answers %s) calls %j and refreshes', async (key, answer, commands) => {
    desktop = installFakeDesktop({
      get_runtime_diagnostics: () => diagnostics(),
      get_public_api_token: () => '',
      request_microphone_access: () => answer,
      request_input_monitoring_access: () => answer,
      open_microphone_settings: () => null,
      open_input_monitoring_settings: () => null,
      open_accessibility_settings: () => null,
    })
    await mount()
    const before = desktop.calls.length
    grantButton(key).click()
    // The health check of the refresh also reads the held token; only the grant's commands matter here.
    const names = () => desktop!.calls.slice(before).map((c) => c.name).filter((n) => n !== 'get_public_api_token')
    await vi.waitFor(() => expect(names()).toEqual(commands))
  })

  it('ends a refused grant without a refresh', async () => {
    desktop = installFakeDesktop({ get_runtime_diagnostics: () => diagnostics(), get_public_api_token: () => '' })
    await mount()
    const before = desktop.calls.length
    grantButton('accessibility').click()
    await new Promise((r) => setTimeout(r, 10))
    expect(desktop.calls.slice(before).map((c) => c.name)).toEqual(['open_accessibility_settings'])
  })

  it('in a browser disables the grant buttons and explains on press', async () => {
    await mount()
    expect(badge('microphone')).toBe('未授权')
    expect(grantButton('microphone').disabled).toBe(true)
    expect((grantButton('microphone').parentElement as HTMLElement).title).toBe('请打开客户端设置')
    grantButton('microphone').parentElement!.dispatchEvent(new Event('pointerdown'))
    await vi.waitFor(() => expect(row('microphone')!.querySelector('[role="tooltip"]')?.textContent).toBe('请打开客户端设置'))
  })

  it('switches the smart voice preference and stores it', async () => {
    desktop = installFakeDesktop({ get_runtime_diagnostics: () => diagnostics(), get_public_api_token: () => '', write_local_config_value: () => null })
    await mount()
    const sw = host.querySelector('[data-testid="smart-voice-switch"]') as HTMLButtonElement
    expect(sw.getAttribute('aria-checked')).toBe('true')
    sw.click()
    await vi.waitFor(() => expect(desktop!.calls.some((c) => c.name === 'write_local_config_value')).toBe(true))
    expect(useSettingsStore().settings.smartVoiceEnhancement).toBe(false)
    const write = desktop.calls.find((c) => c.name === 'write_local_config_value')!
    expect(write.args).toMatchObject({ key: 'tidewell.settings.v1', value: { smartVoiceEnhancement: false } })
  })
})
