// The start-up hydration of every window: the stored documents, the shortcut re-registration,
// then the reaction to every change of the local config document.

import { invokeDesktop, isDesktopMode, type LocalConfigDocument } from './lib/desktop'
import { CONFIG_KEYS, readLocalConfig, subscribeLocalConfig } from './lib/localConfig'
import { DEFAULT_SHORTCUT_PROFILE, hasShortcutContent, normalizeShortcutProfile } from './lib/shortcuts'
import { useSettingsStore } from './stores/settings'
import { useTextPolishStore } from './stores/textPolish'
import { useVoicePolishStore } from './stores/voicePolish'

async function registerShortcutsIfAny(stored: unknown) {
  if (!hasShortcutContent(stored)) return
  await invokeDesktop('register_shortcuts', { shortcuts: normalizeShortcutProfile(stored, DEFAULT_SHORTCUT_PROFILE) })
}

export function applyLocalConfigChange(document: LocalConfigDocument) {
  const items = document?.items ?? {}
  const has = (key: string) => Object.prototype.hasOwnProperty.call(items, key)
  if (has(CONFIG_KEYS.settings)) useSettingsStore().applyPersistedSettings(items[CONFIG_KEYS.settings])
  if (has(CONFIG_KEYS.voicePolish)) useVoicePolishStore().applyPersistedVoicePolish(items[CONFIG_KEYS.voicePolish])
  if (has(CONFIG_KEYS.textPolish)) useTextPolishStore().applyPersistedTextPolish(items[CONFIG_KEYS.textPolish])
  // Whatever key changed, a still non-empty profile is registered again.
  if (has(CONFIG_KEYS.shortcuts)) registerShortcutsIfAny(items[CONFIG_KEYS.shortcuts]).catch(() => undefined)
}

// Resolves with the function that ends the subscription, or nothing when a step failed (the
// failure is not shown: outside the hub the desktop refuses the first read).
export async function hydrateFromLocalConfig(): Promise<(() => void) | undefined> {
  if (!isDesktopMode()) return undefined
  try {
    await Promise.all([
      useSettingsStore().hydrateSettings(),
      useVoicePolishStore().hydrateVoicePolish(),
      useTextPolishStore().hydrateTextPolish(),
      readLocalConfig(CONFIG_KEYS.shortcuts, {}).then(registerShortcutsIfAny),
    ])
    return await subscribeLocalConfig(applyLocalConfigChange)
  } catch {
    return undefined
  }
}
