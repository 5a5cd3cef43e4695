import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import { clampConcurrency, defaultSettings, mergePersistedSettings, useSettingsStore, type PersistedSettings } from './settings'

const current: PersistedSettings = { ...defaultSettings(), userEnglishName: 'keep', publicApiSubdomain: 'keep-sub', taskConcurrencyLimit: 4 }

describe('applying a stored settings object', () => {
  it.each([
    { stored: { taskConcurrencyLimit: 12.7 }, changed: { taskConcurrencyLimit: 10 } },
    { stored: { taskConcurrencyLimit: 0 }, changed: { taskConcurrencyLimit: 1 } },
    { stored: { taskConcurrencyLimit: 2.9 }, changed: { taskConcurrencyLimit: 2 } },
    { stored: { taskConcurrencyLimit: '5' }, changed: {} },
    { stored: { userEnglishName: '  Zhang San_01 ' }, changed: { userEnglishName: 'zhang-san-01' } },
    { stored: { userEnglishName: 'a'.repeat(40) }, changed: { userEnglishName: 'a'.repeat(32) } },
    { stored: { userEnglishName: 7 }, changed: {} },
    { stored: { publicApiSubdomain: '-abc' }, changed: {} },
    { stored: { publicApiSubdomain: 'abc-' }, changed: {} },
    { stored: { publicApiSubdomain: ' My-Site ' }, changed: { publicApiSubdomain: 'my-site' } },
    { stored: { publicApiSubdomain: 'a'.repeat(33) }, changed: {} },
    { stored: { themeMode: 'light' }, changed: { themeMode: 'light' } },
    { stored: { themeMode: 'blue' }, changed: {} },
    { stored: { launchAtLogin: null, smartVoiceEnhancement: 'yes' }, changed: { smartVoiceEnhancement: 'yes' } },
    { stored: { publicApiExternalAccessEnabled: true, extra: 1 }, changed: { publicApiExternalAccessEnabled: true } },
  ])('$stored', ({ stored, changed }) => {
    expect(mergePersistedSettings(current, stored)).toEqual({ ...current, ...changed })
  })

  it('ignores a value that is not an object', () => {
    expect(mergePersistedSettings(current, ['x'])).toBe(current)
  })
})

describe('the settings store', () => {
  let desktop: FakeDesktop
  let stored: unknown

  beforeEach(() => {
    setActivePinia(createPinia())
    stored = null
    desktop = installFakeDesktop({
      read_local_config_value: () => stored,
      write_local_config_value: ({ value }) => {
        stored = value
        return null
      },
    })
  })
  afterEach(() => desktop.uninstall())

  it('hydrates, sets the theme class, and writes all seven members beside the members it does not know', async () => {
    stored = { themeMode: 'light', taskConcurrencyLimit: 5, interactionSounds: true }
    const store = useSettingsStore()
    await store.hydrateSettings()
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(document.documentElement.style.colorScheme).toBe('light')
    expect(desktop.calls.some((c) => c.name === 'write_local_config_value')).toBe(false)
    await store.toggleThemeMode(true)
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(document.documentElement.style.colorScheme).toBe('dark')
    expect(desktop.calls.at(-1)).toEqual({
      name: 'write_local_config_value',
      args: {
        key: 'tidewell.settings.v1',
        value: {
          interactionSounds: true,
          userEnglishName: '',
          launchAtLogin: false,
          themeMode: 'dark',
          smartVoiceEnhancement: true,
          taskConcurrencyLimit: 5,
          publicApiExternalAccessEnabled: false,
          publicApiSubdomain: '',
        },
      },
    })
  })

  it('works in memory in a browser', async () => {
    desktop.uninstall()
    const store = useSettingsStore()
    await store.toggleThemeMode(false)
    expect(store.settings.themeMode).toBe('light')
    expect(desktop.calls).toHaveLength(0)
  })
})

describe('the settings actions', () => {
  let desktop: FakeDesktop
  let stored: Record<string, unknown> | null
  const tunnel = (enabled: boolean, subdomain: string | null, publicUrl: string | null) => ({ enabled, subdomain, publicUrl, running: enabled })

  beforeEach(() => {
    setActivePinia(createPinia())
    stored = null
    desktop = installFakeDesktop({
      write_local_config_value: ({ value }) => {
        stored = value as Record<string, unknown>
        return null
      },
      get_login_launch: () => true,
      set_login_launch: () => null,
      get_public_api_tunnel_status: () => tunnel(true, null, null),
      set_public_api_tunnel_enabled: () => tunnel(true, 'team-alpha-01', 'https://team-alpha-01.tunnel.test'),
    })
  })
  afterEach(() => desktop.uninstall())

  it.each([
    ['0', 1],
    ['11', 10],
    ['2.7', 2],
    ['', 1],
    ['abc', 3],
  ])('reads the concurrency field "%s" as %d', (text, limit) => expect(clampConcurrency(text)).toBe(limit))

  it('starts with the login launch and the tunnel state and writes them', async () => {
    const store = useSettingsStore()
    store.settings.publicApiSubdomain = 'old'
    await store.initSettings()
    expect(store.settings).toMatchObject({ launchAtLogin: true, publicApiExternalAccessEnabled: true, publicApiSubdomain: '' })
    await Promise.resolve()
    expect(stored).toMatchObject({ launchAtLogin: true })
    expect(store.initializing).toBe(false)
  })

  it('normalizes the English name and restarts an open tunnel under it', async () => {
    const store = useSettingsStore()
    store.settings.publicApiExternalAccessEnabled = true
    expect(await store.updateUserEnglishName('  Team Alpha_01!  ')).toBe('https://team-alpha-01.tunnel.test')
    expect(store.settings.userEnglishName).toBe('team-alpha-01')
    expect(desktop.calls.find((c) => c.name === 'set_public_api_tunnel_enabled')!.args).toEqual({ enabled: true })
    expect(stored).toMatchObject({ userEnglishName: 'team-alpha-01', publicApiSubdomain: 'team-alpha-01' })
  })

  it('keeps the name when the tunnel restart is refused', async () => {
    desktop.handle('set_public_api_tunnel_enabled', () => {
      throw '隧道不可用'
    })
    const store = useSettingsStore()
    store.settings.publicApiExternalAccessEnabled = true
    await expect(store.updateUserEnglishName('Bob')).rejects.toBe('隧道不可用')
    expect(stored).toMatchObject({ userEnglishName: 'bob' })
  })

  it('reports a refused login launch with the fallback text and passes it on', async () => {
    desktop.handle('set_login_launch', () => {
      throw 'refused'
    })
    const store = useSettingsStore()
    await expect(store.toggleLaunchAtLogin(true)).rejects.toBe('refused')
    expect(store.message).toBe('保存系统设置失败。')
    expect(store.settings.launchAtLogin).toBe(false)
    expect(store.saving).toBe(false)
  })

  it('stores the clamped concurrency limit', async () => {
    const store = useSettingsStore()
    await store.updateTaskConcurrencyLimit('12')
    expect(stored).toMatchObject({ taskConcurrencyLimit: 10 })
  })
})
