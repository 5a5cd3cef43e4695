import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useSettingsStore } from './stores/settings'
import { useTextPolishStore } from './stores/textPolish'
import { useVoicePolishStore } from './stores/voicePolish'
import { hydrateFromLocalConfig } from './startup'
import { installFakeDesktop, type FakeDesktop } from './testing/fakeDesktop'

const profile = { asr: 'ctrl+shift+d', dictate: '', polish: 'ctrl+shift+p', appBindings: [] }
const emptyProfile = { asr: ' ', dictate: '', polish: '', appBindings: [{ id: 'x' }] }

let desktop: FakeDesktop
let documentItems: Record<string, unknown>

function install(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  desktop = installFakeDesktop({
    read_local_config_value: ({ key }) => documentItems[key as string] ?? null,
    register_shortcuts: ({ shortcuts }) => shortcuts,
    start_local_config_watch: () => null,
    ...overrides,
  })
}

const names = () => desktop.calls.map((c) => c.name)
const registrations = () => desktop.calls.filter((c) => c.name === 'register_shortcuts').map((c) => c.args.shortcuts)

beforeEach(() => {
  setActivePinia(createPinia())
  documentItems = {}
})
afterEach(() => desktop?.uninstall())

describe('start-up hydration', () => {
  it.each([
    { name: 'a stored profile is registered normalized', stored: profile, registered: [{ ...profile }] },
    { name: 'an empty profile is not registered', stored: emptyProfile, registered: [] },
    { name: 'no profile at all', stored: undefined, registered: [] },
  ])('$name', async ({ stored, registered }) => {
    if (stored) documentItems['tidewell.shortcuts.v1'] = stored
    install()
    const stop = await hydrateFromLocalConfig()
    expect(stop).toBeTypeOf('function')
    expect(registrations()).toEqual(registered)
    expect(names().at(-1)).toBe('start_local_config_watch')
    expect(desktop.listenerCount('local-config-changed')).toBe(1)
    stop!()
    expect(desktop.listenerCount('local-config-changed')).toBe(0)
  })

  it('fills the three stores from the document', async () => {
    documentItems = {
      'tidewell.settings.v1': { themeMode: 'light', taskConcurrencyLimit: 7 },
      'tidewell.voicePolish.v1': { textModelId: 'tm', dictionary: [{ word: 'Vue', createdAt: '' }] },
      'tidewell.textPolish.v1': { inputText: '草稿' },
    }
    install()
    await hydrateFromLocalConfig()
    expect(useSettingsStore().settings).toMatchObject({ themeMode: 'light', taskConcurrencyLimit: 7 })
    expect(useVoicePolishStore().dictionaryWords).toEqual(['Vue'])
    expect(useTextPolishStore().inputText).toBe('草稿')
  })

  it('a refused read ends the hydration without subscribing', async () => {
    install({
      read_local_config_value: () => {
        throw '当前窗口无权访问本地配置'
      },
    })
    expect(await hydrateFromLocalConfig()).toBeUndefined()
    expect(names()).not.toContain('start_local_config_watch')
    expect(desktop.listenerCount('local-config-changed')).toBe(0)
  })

  it('does nothing in a browser', async () => {
    expect(await hydrateFromLocalConfig()).toBeUndefined()
  })
})

describe('reaction to "local-config-changed"', () => {
  it('applies each present key and registers a non-empty profile whichever key changed', async () => {
    install()
    await hydrateFromLocalConfig()
    desktop.emit('local-config-changed', {
      version: 1,
      items: { 'tidewell.sessionManage.v1': { selectedProjectId: 'p1' }, 'tidewell.shortcuts.v1': profile },
    })
    desktop.emit('local-config-changed', { items: { 'tidewell.settings.v1': { themeMode: 'dark' }, 'tidewell.shortcuts.v1': emptyProfile } })
    desktop.emit('local-config-changed', { items: { 'tidewell.voicePolish.v1': { asrModelId: 'asr-1' } } })
    expect(registrations()).toEqual([profile])
    expect(useSettingsStore().settings.themeMode).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(useVoicePolishStore().asrModelId).toBe('asr-1')
    expect(names().filter((n) => n === 'write_local_config_value')).toEqual([])
  })
})
