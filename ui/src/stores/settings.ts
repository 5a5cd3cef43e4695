import { defineStore } from 'pinia'
import { ref } from 'vue'
import { isPlainObject } from '../lib/decode'
import { invokeDesktop, isDesktopMode, type PublicApiTunnelStatus } from '../lib/desktop'
import { errorText } from '../lib/errors'
import { CONFIG_KEYS, readLocalConfig, writeLocalConfig } from '../lib/localConfig'

export type ThemeMode = 'dark' | 'light'

export interface PersistedSettings {
  userEnglishName: string
  launchAtLogin: boolean
  themeMode: ThemeMode
  smartVoiceEnhancement: boolean
  taskConcurrencyLimit: number
  publicApiExternalAccessEnabled: boolean
  publicApiSubdomain: string
}

export const defaultSettings = (): PersistedSettings => ({
  userEnglishName: '',
  launchAtLogin: false,
  themeMode: 'dark',
  smartVoiceEnhancement: true,
  taskConcurrencyLimit: 3,
  publicApiExternalAccessEnabled: false,
  publicApiSubdomain: '',
})

export function normalizeEnglishName(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9-]/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 32)
}

// The field's text: an empty field reads as 0 and so becomes 1; only text that is no number falls back to 3.
export function clampConcurrency(value: unknown): number {
  const n = Number(value)
  if (!Number.isFinite(n)) return 3
  return Math.min(10, Math.max(1, Math.floor(n)))
}

const SETTINGS_MEMBERS = Object.keys(defaultSettings())

export function withoutMembers(value: Record<string, unknown>, members: readonly string[]): Record<string, unknown> {
  return Object.fromEntries(Object.entries(value).filter(([key]) => !members.includes(key)))
}

const SUBDOMAIN = /^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/

// The colour scheme tells the web view which way to draw what the page does not draw itself:
// native select boxes and their lists, scroll bars, checkboxes.
export function applyThemeClass(mode: ThemeMode) {
  document.documentElement.classList.toggle('dark', mode === 'dark')
  document.documentElement.style.colorScheme = mode
}

// Stored members of a type the store does not expect keep the store's current value, not the
// default: a half-broken document must not reset what the user already sees.
export function mergePersistedSettings(current: PersistedSettings, value: unknown): PersistedSettings {
  if (!isPlainObject(value)) return current
  const next = { ...current }
  if (typeof value.userEnglishName === 'string') next.userEnglishName = normalizeEnglishName(value.userEnglishName)
  for (const key of ['launchAtLogin', 'smartVoiceEnhancement', 'publicApiExternalAccessEnabled'] as const) {
    if (value[key] !== undefined && value[key] !== null) (next as Record<string, unknown>)[key] = value[key]
  }
  if (value.themeMode === 'dark' || value.themeMode === 'light') next.themeMode = value.themeMode
  if (typeof value.taskConcurrencyLimit === 'number' && Number.isFinite(value.taskConcurrencyLimit)) {
    next.taskConcurrencyLimit = Math.min(10, Math.max(1, Math.floor(value.taskConcurrencyLimit)))
  }
  if (typeof value.publicApiSubdomain === 'string') {
    const sub = value.publicApiSubdomain.trim().toLowerCase()
    if (SUBDOMAIN.test(sub)) next.publicApiSubdomain = sub
  }
  return next
}

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<PersistedSettings>(defaultSettings())
  const initializing = ref(false)
  const saving = ref(false)
  const message = ref('')

  // Members other writers keep in the same document (the voice input's own switches): written
  // back as they were last read, so that saving a setting never erases them.
  let otherMembers: Record<string, unknown> = {}

  function applyPersistedSettings(value: unknown) {
    if (!isPlainObject(value)) return
    otherMembers = withoutMembers(value, SETTINGS_MEMBERS)
    settings.value = mergePersistedSettings(settings.value, value)
    applyThemeClass(settings.value.themeMode)
  }

  async function hydrateSettings() {
    applyPersistedSettings(await readLocalConfig(CONFIG_KEYS.settings, {}))
  }

  // Every write carries all seven members.
  async function persist() {
    if (!isDesktopMode()) return
    const s = settings.value
    await writeLocalConfig(CONFIG_KEYS.settings, {
      ...otherMembers,
      userEnglishName: s.userEnglishName,
      launchAtLogin: s.launchAtLogin,
      themeMode: s.themeMode,
      smartVoiceEnhancement: s.smartVoiceEnhancement,
      taskConcurrencyLimit: s.taskConcurrencyLimit,
      publicApiExternalAccessEnabled: s.publicApiExternalAccessEnabled,
      publicApiSubdomain: s.publicApiSubdomain,
    })
  }

  async function applyThemeMode(mode: ThemeMode) {
    settings.value = { ...settings.value, themeMode: mode }
    applyThemeClass(mode)
    await persist()
  }

  async function toggleThemeMode(isDark: boolean) {
    await applyThemeMode(isDark ? 'dark' : 'light')
  }

  async function toggleSmartVoiceEnhancement(on: boolean) {
    settings.value = { ...settings.value, smartVoiceEnhancement: on }
    await persist()
  }

  function applyTunnelStatus(status: PublicApiTunnelStatus) {
    settings.value = {
      ...settings.value,
      publicApiExternalAccessEnabled: status.enabled,
      publicApiSubdomain: status.subdomain ?? settings.value.publicApiSubdomain,
    }
  }

  async function refreshPublicApiTunnelStatus() {
    const status = await invokeDesktop('get_public_api_tunnel_status')
    applyTunnelStatus(status)
    return status
  }

  async function togglePublicApiExternalAccess(on: boolean) {
    const status = await invokeDesktop('set_public_api_tunnel_enabled', { enabled: on })
    applyTunnelStatus(status)
    return status
  }

  async function initSettings() {
    initializing.value = true
    try {
      const launch = await invokeDesktop('get_login_launch')
      settings.value = { ...settings.value, launchAtLogin: launch === true }
      if (isDesktopMode()) {
        const status = await invokeDesktop('get_public_api_tunnel_status')
        settings.value = { ...settings.value, publicApiExternalAccessEnabled: status.enabled === true, publicApiSubdomain: status.subdomain ?? '' }
      }
      void persist().catch(() => {})
    } catch (e) {
      message.value = errorText(e, '读取系统设置失败。')
    } finally {
      initializing.value = false
    }
  }

  // Returns the public address the tunnel moved to, or an empty text when it did not restart.
  async function updateUserEnglishName(value: unknown): Promise<string> {
    const name = typeof value === 'string' ? normalizeEnglishName(value) : ''
    settings.value = { ...settings.value, userEnglishName: name }
    let publicUrl = ''
    if (isDesktopMode()) {
      await persist()
      if (settings.value.publicApiExternalAccessEnabled) {
        const status = await invokeDesktop('set_public_api_tunnel_enabled', { enabled: true })
        settings.value = { ...settings.value, publicApiExternalAccessEnabled: status.enabled === true, publicApiSubdomain: status.subdomain ?? '' }
        await persist()
        publicUrl = status.publicUrl ?? ''
      }
    }
    message.value = ''
    return publicUrl
  }

  async function toggleLaunchAtLogin(enabled: boolean) {
    saving.value = true
    try {
      await invokeDesktop('set_login_launch', { enabled })
      settings.value = { ...settings.value, launchAtLogin: enabled }
      void persist().catch(() => {})
      message.value = ''
    } catch (e) {
      message.value = errorText(e, '保存系统设置失败。')
      throw e
    } finally {
      saving.value = false
    }
  }

  async function updateTaskConcurrencyLimit(value: unknown) {
    settings.value = { ...settings.value, taskConcurrencyLimit: clampConcurrency(value) }
    await persist()
    message.value = ''
  }

  return {
    settings,
    initializing,
    initSettings,
    updateUserEnglishName,
    toggleLaunchAtLogin,
    updateTaskConcurrencyLimit,
    saving,
    message,
    applyPersistedSettings,
    hydrateSettings,
    persist,
    applyThemeMode,
    toggleThemeMode,
    toggleSmartVoiceEnhancement,
    refreshPublicApiTunnelStatus,
    togglePublicApiExternalAccess,
  }
})
