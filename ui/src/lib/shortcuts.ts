// Shortcut texts are lower-case parts joined with "+", modifiers first in a fixed order; the
// desktop reads the same form, so every view builds and checks it here.

import { isPlainObject } from './decode'
import type { ShortcutAppBinding, ShortcutProfile } from './desktop'

export const DEFAULT_SHORTCUT_PROFILE: ShortcutProfile = Object.freeze({
  asr: 'ctrl+shift+d',
  dictate: 'ctrl+p',
  polish: 'ctrl+shift+p',
  appBindings: [],
}) as ShortcutProfile

const nonBlank = (v: unknown) => typeof v === 'string' && v.trim() !== ''

export function isValidAppBinding(item: unknown): item is ShortcutAppBinding {
  if (!isPlainObject(item)) return false
  if (!['id', 'shortcut', 'appName', 'appPath', 'createdAt'].every((k) => typeof item[k] === 'string')) return false
  if (item.actionType !== 'openApp') return false
  return ['id', 'shortcut', 'appName', 'appPath'].every((k) => nonBlank(item[k]))
}

export function hasShortcutContent(profile: unknown): boolean {
  if (!isPlainObject(profile)) return false
  if (nonBlank(profile.asr) || nonBlank(profile.dictate) || nonBlank(profile.polish)) return true
  return Array.isArray(profile.appBindings) && profile.appBindings.some(isValidAppBinding)
}

export function normalizeShortcutProfile(profile: unknown, defaults: ShortcutProfile): ShortcutProfile {
  if (!isPlainObject(profile)) return { ...defaults, appBindings: [...defaults.appBindings] }
  const pick = (key: 'asr' | 'dictate' | 'polish') => (typeof profile[key] === 'string' ? (profile[key] as string) : defaults[key])
  return {
    asr: pick('asr'),
    dictate: pick('dictate'),
    polish: pick('polish'),
    appBindings: Array.isArray(profile.appBindings) ? profile.appBindings.filter(isValidAppBinding) : [...defaults.appBindings],
  }
}

const DISPLAY_KEYS: Record<string, string> = {
  ctrl: 'Ctrl',
  control: 'Ctrl',
  cmd: 'Cmd',
  meta: 'Cmd',
  alt: 'Alt',
  option: 'Alt',
  shift: 'Shift',
  space: 'Space',
}

export function formatShortcutTokens(text: string): string[] {
  const tokens = text
    .split('+')
    .map((p) => p.trim().toLowerCase())
    .filter((p) => p !== '')
    .map((p) => DISPLAY_KEYS[p] ?? p.charAt(0).toUpperCase() + p.slice(1))
  return tokens.length === 0 ? ['未设置'] : tokens
}

export interface KeyEventLike {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
}

export function shortcutFromKeyEvent(event: KeyEventLike): string {
  const raw = event.key.toLowerCase()
  if (['control', 'shift', 'alt', 'meta'].includes(raw)) return ''
  const key = raw === ' ' ? 'space' : raw.length === 1 ? raw : raw.replace(/\s+/g, '')
  const parts: string[] = []
  if (event.ctrlKey) parts.push('ctrl')
  if (event.metaKey) parts.push('cmd')
  if (event.altKey) parts.push('alt')
  if (event.shiftKey) parts.push('shift')
  parts.push(key)
  return parts.join('+')
}
