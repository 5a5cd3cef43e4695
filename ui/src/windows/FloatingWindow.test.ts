import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import FloatingWindow from './FloatingWindow.vue'

let desktop: FakeDesktop
let app: App | undefined
let host: HTMLElement

const bar = () => host.querySelector('[data-testid="floating-bar"]') as HTMLElement
const hint = () => host.querySelector('[data-testid="floating-hint"]')?.textContent ?? null
const middleDot = () => host.querySelectorAll<HTMLElement>('[data-testid="floating-dot"]')[4]!
const click = (id: string) => (host.querySelector(`[data-testid="${id}"]`) as HTMLElement).click()

async function emit(event: string, payload: unknown) {
  desktop.emit(event, payload)
  await nextTick()
}

function mount() {
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(FloatingWindow)
  app.mount(host)
}

beforeEach(() => {
  vi.useFakeTimers()
  desktop = installFakeDesktop()
  mount()
})

afterEach(() => {
  app?.unmount()
  app = undefined
  host.remove()
  desktop.uninstall()
  vi.useRealTimers()
})

describe('the floating voice window', () => {
  it('starts ready with the idle message and the spoken labels', () => {
    expect(bar().dataset.state).toBe('ready')
    expect(bar().title).toBe('按快捷键开始录音，再按一次停止。')
    expect(bar().getAttribute('role')).toBe('status')
    expect(bar().getAttribute('aria-label')).toBe('语音输入悬浮条')
    expect(bar().getAttribute('aria-live')).toBe('polite')
    expect(host.querySelector('[data-testid="floating-cancel"]')!.getAttribute('aria-label')).toBe('取消录音')
    expect(host.querySelector('[data-testid="floating-track"]')!.getAttribute('aria-label')).toBe('停止录音并开始转文字')
    expect(host.querySelector('[data-testid="floating-confirm"]')!.getAttribute('title')).toBe('正在处理语音')
    expect(host.querySelector('[data-testid="floating-cancel"]')!.getAttribute('title')).toBe('取消本次语音输入')
  })

  it('draws levels only while recording and drops them when the phase moves on', async () => {
    await emit('floating-voice-state', { phase: 'recording', message: '正在录音' })
    expect(host.querySelector('[data-testid="floating-confirm"]')!.getAttribute('title')).toBe('停止录音并转文字')
    expect(host.querySelector('[data-testid="floating-cancel"]')!.getAttribute('title')).toBe('取消本次录音')
    await emit('floating-voice-level', { rmsLevel: 0.05, peakLevel: 0.3 })
    expect(middleDot().style.height).toBe('10.4px')
    expect(middleDot().style.opacity).toBe('0.77')
    await emit('floating-voice-level', { rmsLevel: 9, peakLevel: -1 })
    expect(middleDot().style.height).toBe('16px')

    await emit('floating-voice-state', { phase: 'transcribing', message: '' })
    expect(bar().dataset.state).toBe('busy')
    expect(bar().title).toBe('语音输入处理中。')
    expect(middleDot().style.height).toBe('')
    await emit('floating-voice-level', { rmsLevel: 0.5, peakLevel: 0.5 })
    expect(middleDot().style.height).toBe('')
  })

  it('shows the short hint of an error for 5 s, restarted by a second error', async () => {
    await emit('floating-voice-state', { phase: 'error', message: '模型 qwen 不可用' })
    expect(bar().dataset.state).toBe('error')
    expect(hint()).toBe('操作失败，请检查网络或模型配置。')
    expect(bar().title).toBe('操作失败，请检查网络或模型配置。')
    await vi.advanceTimersByTimeAsync(4_000)
    await emit('floating-voice-state', { phase: 'error', message: ' 没有检测到声音。 ' })
    await vi.advanceTimersByTimeAsync(4_000)
    expect(hint()).toBe('没有检测到声音。')
    await vi.advanceTimersByTimeAsync(1_000)
    expect(hint()).toBeNull()

    await emit('floating-voice-state', { phase: 'error', message: '没有检测到声音。' })
    await emit('floating-voice-state', { phase: 'recording', message: '正在录音' })
    expect(hint()).toBeNull()
  })

  it.each([
    ['the track', () => click('floating-track'), 'stop_app_voice_recording', '停止录音失败。'],
    ['the confirm button', () => click('floating-confirm'), 'stop_app_voice_recording', '停止录音失败。'],
    ['the cancel button', () => click('floating-cancel'), 'cancel_app_voice_task', '取消语音输入失败。'],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })), 'cancel_app_voice_task', '取消语音输入失败。'],
  ])('%s calls %s and shows its answer, or its own text for a plain refusal', async (_name, act, command, refused) => {
    await emit('floating-voice-state', { phase: 'recording', message: '正在录音' })
    desktop.handle(command, () => '已收到')
    act()
    await vi.advanceTimersByTimeAsync(0)
    expect(desktop.calls.at(-1)).toEqual({ name: command, args: {} })
    expect(bar().title).toBe('已收到')
    expect(bar().dataset.state).toBe('recording')

    desktop.handle(command, () => {
      throw '当前没有正在进行的语音输入'
    })
    act()
    await vi.advanceTimersByTimeAsync(0)
    expect(bar().dataset.state).toBe('error')
    expect(hint()).toBe(refused)
  })

  it('suppresses the default action of Escape', () => {
    desktop.handle('cancel_app_voice_task', () => '已取消')
    const key = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    window.dispatchEvent(key)
    expect(key.defaultPrevented).toBe(true)
    const other = new KeyboardEvent('keydown', { key: 'a', cancelable: true })
    window.dispatchEvent(other)
    expect(other.defaultPrevented).toBe(false)
  })

  it('replays the nudge on the next frame for 240 ms', async () => {
    await emit('floating-voice-nudge', null)
    expect(bar().dataset.nudging).toBe('false')
    await vi.advanceTimersByTimeAsync(20)
    expect(bar().dataset.nudging).toBe('true')
    await vi.advanceTimersByTimeAsync(240)
    expect(bar().dataset.nudging).toBe('false')
  })

  it('ends its subscriptions, timers and key listener when removed', async () => {
    await emit('floating-voice-state', { phase: 'error', message: '失败' })
    for (const e of ['floating-voice-state', 'floating-voice-level', 'floating-voice-nudge']) expect(desktop.listenerCount(e)).toBe(1)
    app!.unmount()
    app = undefined
    for (const e of ['floating-voice-state', 'floating-voice-level', 'floating-voice-nudge']) expect(desktop.listenerCount(e)).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(desktop.calls).toHaveLength(0)
  })
})
