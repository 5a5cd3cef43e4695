import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { blockedState, historyTimeText, statusCard } from '../components/voicePolish/voicePolishView'
import { createHubRouter } from '../router'
import { useVoicePolishStore } from '../stores/voicePolish'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import VoicePolishView from './VoicePolishView.vue'

const ready = { microphoneReady: true, serviceReady: true, hasSpeechModel: true, hasTextModel: true }

describe('readiness texts', () => {
  it.each([
    [{ ...ready, microphoneReady: false, serviceReady: false }, '还缺少麦克风权限'],
    [{ ...ready, serviceReady: false }, '还缺少 HTTP 服务授权'],
    [{ ...ready, hasSpeechModel: false, hasTextModel: false }, '还缺少可用 ASR 模型'],
    [{ ...ready, hasTextModel: false }, '语音转文字已就绪'],
    [ready, '语音处理已准备好'],
  ])('%j → %s', (r, title) => expect(statusCard(r).title).toBe(title))

  it.each([
    [{ ...ready, microphoneReady: false }, false, '查看权限说明', 'permissionPage'],
    [{ ...ready, microphoneReady: false }, true, '去开启权限', 'grantMicrophone'],
    [{ ...ready, hasSpeechModel: false }, true, '去模型管理', 'modelManage'],
    [{ ...ready, serviceReady: false }, true, '检查 HTTP 服务', 'httpApiDoc'],
  ])('blocked %j (desktop %s) offers %s', (r, desktop, label, action) => expect(blockedState(r, desktop)).toMatchObject({ label, action }))

  it.each([
    ['1786441800', '2026/08/11 17:50:00 北京时间'],
    ['1786441800000', '2026/08/11 17:50:00 北京时间'],
    ['2026-08-11T09:50:00Z', '2026/08/11 17:50:00 北京时间'],
    ['', '时间未记录'],
    ['昨天', '时间未记录'],
  ])('history time %s → %s', (stored, shown) => expect(historyTimeText(stored)).toBe(shown))
})

describe('the voice polish view', () => {
  let desktop: FakeDesktop
  let app: App | undefined
  let host: HTMLElement
  let router: Router
  let microphone = true
  let pinia: ReturnType<typeof createPinia>

  const text = () => host.textContent ?? ''
  const button = (label: string) => [...host.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined

  beforeEach(async () => {
    microphone = true
    vi.stubGlobal('fetch', async () => new Response('{"ok":true,"name":"tidewell-ai-api"}', { status: 200 }))
    desktop = installFakeDesktop({
      get_public_api_token: () => '',
      get_runtime_diagnostics: () => ({ shortcutRegistrationReady: true, shortcutRegistrationMessage: '', microphoneAuthorized: microphone, accessibilityTrusted: true, inputMonitoringTrusted: true }),
      list_public_model_catalog: () => [
        { id: 'asr-1', displayName: '识别', capability: 'asr', enabled: true, isDefault: true },
        { id: 'text-1', displayName: '通义', capability: 'text', enabled: true, isDefault: false },
      ],
      list_private_models: () => [],
      write_local_config_value: () => null,
      read_local_config_value: () => ({ history: [{ id: 'v1', sourceText: '原话', outputText: '新话。', createdAt: '1786441800' }] }),
      run_app_voice_polish: () => ({ outputText: '新话。', message: '语音输入完成。' }),
      request_microphone_access: () => false,
      open_microphone_settings: () => null,
    })
    pinia = createPinia()
    setActivePinia(pinia)
    router = createHubRouter(createMemoryHistory())
    await router.push('/voice-polish')
    useVoicePolishStore().asrModelId = 'gone'
  })

  afterEach(() => {
    app?.unmount()
    app = undefined
    host.remove()
    desktop.uninstall()
    vi.unstubAllGlobals()
    vi.useRealTimers()
  })

  async function mount() {
    host = document.createElement('div')
    document.body.appendChild(host)
    app = createApp(VoicePolishView).use(router).use(pinia)
    app.mount(host)
    await router.isReady()
  }

  it('replaces vanished models, reports both choices and runs a dictation that shows in the history', async () => {
    await mount()
    await vi.waitFor(() => expect(text()).toContain('语音处理已准备好'))
    const store = useVoicePolishStore()
    expect(store.asrModelId).toBe('asr-1')
    expect(store.textModelId).toBe('text-1')
    expect(store.message).toBe('语音转文字原选择已失效，已回退到“识别”。 语音转文字润色已使用服务默认模型“通义”。')
    button('转文字并润色')!.click()
    await vi.waitFor(() => expect(store.message).toBe('语音输入完成。'))
    expect(desktop.calls.find((c) => c.name === 'run_app_voice_polish')!.args).toEqual({ mode: 'dictate', targetApp: '' })
    await nextTick()
    expect(text()).toContain('原文：原话')
    expect(text()).toContain('2026/08/11 17:50:00 北京时间')
  })

  it('without the microphone blocks the view, polls every 10 s and asks for the grant', async () => {
    microphone = false
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    await mount()
    await vi.waitFor(() => expect(text()).toContain('还缺少麦克风权限'))
    expect(button('语音转文字')).toBeUndefined()
    const checks = () => desktop.calls.filter((c) => c.name === 'get_runtime_diagnostics').length
    const before = checks()
    await vi.advanceTimersByTimeAsync(10_000)
    await vi.waitFor(() => expect(checks()).toBe(before + 1))
    button('去开启权限')!.click()
    await vi.waitFor(() => expect(document.querySelector('[data-testid="microphone-dialog"]')).not.toBeNull())
    expect(desktop.calls.map((c) => c.name)).toContain('open_microphone_settings')
    microphone = true
    await vi.advanceTimersByTimeAsync(10_000)
    await vi.waitFor(() => expect(text()).toContain('语音处理已准备好'))
    const settled = checks()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(checks()).toBe(settled)
  })
})
