import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import { matchApplications } from '../components/shortcutBinding/shortcutProfileStore'
import ShortcutBindingView from './ShortcutBindingView.vue'

let desktop: FakeDesktop
let app: App | undefined
let host: HTMLElement

const BINDING = (id: string, appName: string) => ({ id, shortcut: 'cmd+alt+k', actionType: 'openApp', appName, appPath: `/Applications/${appName}.app`, createdAt: '' })
const APPS = Array.from({ length: 20 }, (_, i) => ({ name: `App ${String(i).padStart(2, '0')}`, path: `/Applications/App${i}.app` }))
const byText = (label: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement
const cards = () => [...host.querySelectorAll('[data-testid="shortcut-binding-card"]')].map((c) => c.querySelector('p')!.textContent)
const q = <T extends Element>(id: string) => document.querySelector(`[data-testid="${id}"]`) as T | null
const names = () => desktop.calls.map((c) => c.name)

async function mount() {
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(ShortcutBindingView)
  app.mount(host)
  await vi.waitFor(() => expect(names()).toContain('read_local_config_value'))
  await new Promise((r) => setTimeout(r, 0))
}

async function openAndFill() {
  byText('创建').click()
  await vi.waitFor(() => expect(q<HTMLInputElement>('shortcut-app')?.disabled).toBe(false))
  q<HTMLInputElement>('shortcut-capture')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', metaKey: true, altKey: true, cancelable: true }))
  await nextTick()
  const field = q<HTMLInputElement>('shortcut-app')!
  field.dispatchEvent(new Event('focus'))
  field.value = 'app 03'
  field.dispatchEvent(new Event('input'))
  await nextTick()
  ;(document.querySelector('[role="option"]') as HTMLElement).dispatchEvent(new MouseEvent('mousedown', { cancelable: true }))
  await nextTick()
}

beforeEach(() => {
  desktop = installFakeDesktop({
    read_local_config_value: () => ({}),
    get_runtime_diagnostics: () => ({
      shortcuts: { asr: 'ctrl+shift+d', dictate: 'ctrl+p', polish: 'ctrl+shift+p', appBindings: [BINDING('b1', 'Notes'), BINDING('b2', 'Mail')] },
      shortcutRegistrationReady: true,
      shortcutRegistrationMessage: '',
      microphoneAuthorized: true,
      accessibilityTrusted: true,
      inputMonitoringTrusted: true,
    }),
    suspend_shortcuts_for_recording: () => null,
    list_installed_applications: () => APPS,
    register_shortcuts: ({ shortcuts }) => shortcuts,
    write_local_config_value: () => null,
  })
})

afterEach(() => {
  app?.unmount()
  app = undefined
  host?.remove()
  desktop.uninstall()
})

describe('the application search', () => {
  it.each([
    ['', 8, 'App 00'],
    ['  ', 8, 'App 00'],
    ['app', 12, 'App 00'],
    ['APP1.app', 1, 'App 01'],
    ['zzz', 0, undefined],
  ])('"%s" lists %i, first %s', (search, count, first) => {
    const found = matchApplications(APPS, search)
    expect(found).toHaveLength(count)
    expect(found[0]?.name).toBe(first)
  })
})

describe('the shortcut binding view', () => {
  it('shows the desktop profile when nothing is stored', async () => {
    await mount()
    expect(cards()).toEqual(['Notes', 'Mail'])
  })

  it('captures a combination with suspended shortcuts and saves a binding first, keeping the voice members', async () => {
    await mount()
    await openAndFill()
    expect(names()).toContain('suspend_shortcuts_for_recording')
    expect(q<HTMLInputElement>('shortcut-capture')!.value).toBe('cmd+alt+k')
    expect(q<HTMLInputElement>('shortcut-app')!.value).toBe('App 03')
    byText('保存').click()
    await vi.waitFor(() => expect(q('shortcut-dialog')).toBeNull())
    expect(cards()).toEqual(['App 03', 'Notes', 'Mail'])
    expect(host.querySelector('[data-testid="shortcut-page-message"]')!.textContent).toBe('快捷键绑定已保存。')
    const write = desktop.calls.find((c) => c.name === 'write_local_config_value')!
    expect(write.args.key).toBe('tidewell.shortcuts.v1')
    expect(write.args.value).toMatchObject({ asr: 'ctrl+shift+d', dictate: 'ctrl+p', appBindings: [{ shortcut: 'cmd+alt+k', actionType: 'openApp', appName: 'App 03', appPath: '/Applications/App3.app' }, { id: 'b1' }, { id: 'b2' }] })
  })

  it('keeps the dialog open with the fallback when the desktop refuses the binding', async () => {
    await mount()
    await openAndFill()
    desktop.handle('register_shortcuts', () => {
      throw '快捷键冲突'
    })
    byText('保存').click()
    await vi.waitFor(() => expect(q('shortcut-dialog-message')?.textContent).toBe('保存快捷键绑定失败。'))
    expect(names()).not.toContain('write_local_config_value')
    expect(cards()).toEqual(['Notes', 'Mail'])
  })

  it('restores the shortcuts on cancel, and stays open when that fails', async () => {
    await mount()
    byText('创建').click()
    await vi.waitFor(() => expect(q('shortcut-dialog-message')?.textContent).toBe('请按下新的组合键。'))
    desktop.handle('register_shortcuts', () => {
      throw 'x'
    })
    byText('取消').click()
    await vi.waitFor(() => expect(q('shortcut-dialog-message')?.textContent).toBe('恢复快捷键失败。'))
    desktop.handle('register_shortcuts', ({ shortcuts }) => shortcuts)
    byText('取消').click()
    await vi.waitFor(() => expect(q('shortcut-dialog')).toBeNull())
    expect(desktop.calls.filter((c) => c.name === 'register_shortcuts').at(-1)!.args.shortcuts).toMatchObject({ appBindings: [{ id: 'b1' }, { id: 'b2' }] })
  })

  it('deletes a binding through the desktop and stores the result', async () => {
    await mount()
    ;(host.querySelector('[data-testid="shortcut-binding-card"] button') as HTMLButtonElement).click()
    await vi.waitFor(() => expect(cards()).toEqual(['Mail']))
    expect(host.querySelector('[data-testid="shortcut-page-message"]')!.textContent).toBe('快捷键绑定已删除。')
  })
})
