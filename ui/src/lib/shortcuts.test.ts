import { describe, expect, it } from 'vitest'
import { DEFAULT_SHORTCUT_PROFILE, formatShortcutTokens, hasShortcutContent, isValidAppBinding, normalizeShortcutProfile, shortcutFromKeyEvent } from './shortcuts'

const binding = { id: 'b1', shortcut: 'ctrl+1', appName: 'Notes', appPath: '/Applications/Notes.app', actionType: 'openApp', createdAt: '' }

describe('shortcut profiles', () => {
  it.each([
    { item: binding, valid: true },
    { item: { ...binding, actionType: 'open' }, valid: false },
    { item: { ...binding, appPath: '  ' }, valid: false },
    { item: { ...binding, createdAt: 1 }, valid: false },
    { item: { ...binding, createdAt: '  ' }, valid: true },
    { item: 'b1', valid: false },
  ])('binding %# valid: $valid', ({ item, valid }) => expect(isValidAppBinding(item)).toBe(valid))

  it.each([
    { profile: { asr: ' ', dictate: '', polish: '', appBindings: [] }, content: false },
    { profile: { asr: ' ', appBindings: [{ ...binding, id: '' }] }, content: false },
    { profile: { polish: 'ctrl+shift+p' }, content: true },
    { profile: { appBindings: [binding] }, content: true },
    { profile: null, content: false },
  ])('content of %#: $content', ({ profile, content }) => expect(hasShortcutContent(profile)).toBe(content))

  it('normalizes against the defaults', () => {
    expect(normalizeShortcutProfile({ asr: '', dictate: 5, appBindings: [binding, { id: 'x' }] }, DEFAULT_SHORTCUT_PROFILE)).toEqual({
      asr: '',
      dictate: 'ctrl+p',
      polish: 'ctrl+shift+p',
      appBindings: [binding],
    })
    expect(normalizeShortcutProfile('x', DEFAULT_SHORTCUT_PROFILE)).toEqual(DEFAULT_SHORTCUT_PROFILE)
    expect(normalizeShortcutProfile({ appBindings: 'x' }, DEFAULT_SHORTCUT_PROFILE).appBindings).toEqual([])
  })
})

describe('shortcut texts', () => {
  it.each([
    ['ctrl+shift+d', ['Ctrl', 'Shift', 'D']],
    [' Control + Option + META +space', ['Ctrl', 'Alt', 'Cmd', 'Space']],
    ['cmd++f12', ['Cmd', 'F12']],
    ['', ['未设置']],
    [' + ', ['未设置']],
  ])('%s', (text, tokens) => expect(formatShortcutTokens(text)).toEqual(tokens))

  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  })

  it.each([
    [key('D', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+d'],
    [key(' ', { altKey: true }), 'alt+space'],
    [key('Shift', { shiftKey: true }), ''],
    [key('Meta', { metaKey: true }), ''],
    [key('Arrow Up', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), 'ctrl+cmd+alt+shift+arrowup'],
    [key('p'), 'p'],
  ])('%o → %s', (event, text) => expect(shortcutFromKeyEvent(event)).toBe(text))
})
