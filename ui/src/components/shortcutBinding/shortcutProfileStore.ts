// Rules both shortcut editors share: where the profile is kept, and that the desktop's global
// shortcuts are off while a combination is captured (else the press never reaches the page).

import { invokeDesktop, isDesktopMode, type ApplicationOption, type ShortcutProfile } from '../../lib/desktop'
import { CONFIG_KEYS, readLocalConfig, writeLocalConfig } from '../../lib/localConfig'
import { hasShortcutContent, normalizeShortcutProfile } from '../../lib/shortcuts'

export const BROWSER_APPLICATIONS: ApplicationOption[] = [
  { name: 'Safari', path: '/Applications/Safari.app' },
  { name: 'Google Chrome', path: '/Applications/Google Chrome.app' },
  { name: 'ChatGPT', path: '/Applications/ChatGPT.app' },
]

export async function loadStoredShortcuts(current: ShortcutProfile): Promise<unknown> {
  if (isDesktopMode()) return readLocalConfig(CONFIG_KEYS.shortcuts, {})
  const raw = localStorage.getItem(CONFIG_KEYS.shortcuts)
  if (raw === null) return {}
  let parsed: unknown
  try {
    parsed = JSON.parse(raw)
  } catch {
    localStorage.removeItem(CONFIG_KEYS.shortcuts)
    return {}
  }
  return hasShortcutContent(parsed) ? normalizeShortcutProfile(parsed, current) : {}
}

export async function storeShortcuts(profile: ShortcutProfile): Promise<void> {
  if (isDesktopMode()) await writeLocalConfig(CONFIG_KEYS.shortcuts, JSON.parse(JSON.stringify(profile)))
  else localStorage.setItem(CONFIG_KEYS.shortcuts, JSON.stringify(profile))
}

// The stored profile when it holds anything, else the one the desktop runs.
export async function loadShortcutProfile(current: ShortcutProfile): Promise<ShortcutProfile> {
  const stored = await loadStoredShortcuts(current)
  if (hasShortcutContent(stored)) return normalizeShortcutProfile(stored, current)
  const diagnostics = await invokeDesktop('get_runtime_diagnostics')
  return normalizeShortcutProfile(diagnostics.shortcuts ?? current, current)
}

export const suspendShortcuts = () => invokeDesktop('suspend_shortcuts_for_recording')

export async function registerShortcutProfile(profile: ShortcutProfile): Promise<ShortcutProfile> {
  return invokeDesktop('register_shortcuts', { shortcuts: JSON.parse(JSON.stringify(profile)) as ShortcutProfile })
}

export function newBindingId(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  const hex = Math.floor(Math.random() * 0xffffffff).toString(16)
  return `binding-${Date.now()}-${hex}`
}

export function matchApplications(apps: ApplicationOption[], search: string): ApplicationOption[] {
  const needle = search.trim().toLowerCase()
  if (needle === '') return apps.slice(0, 8)
  return apps.filter((a) => a.name.toLowerCase().includes(needle) || a.path.toLowerCase().includes(needle)).slice(0, 12)
}
