import { describe, expect, it } from 'vitest'
import { DecodeError, type Decoder } from './decode'
import {
  decodeAccessTokenApproval,
  decodeApplicationOptions,
  decodeFloatingVoiceLevel,
  decodeFloatingVoiceState,
  decodeHubNotice,
  decodeLocalConfigDocument,
  decodePasteAnswer,
  decodeResultPayload,
  decodeRuntimeDiagnostics,
  decodeShortcutProfile,
  decodeToastMessage,
  decodeTunnelStatus,
  decodeVoicePolishAnswer,
} from './desktopShapes'
import { decodeModelCatalog, decodePrivateModels } from './api/modelRecords'

const binding = { id: 'b1', shortcut: 'cmd+alt+k', actionType: 'openApp', appName: 'Notes', appPath: '/Applications/Notes.app', createdAt: '' }
const profile = { asr: 'ctrl+shift+d', dictate: 'ctrl+p', polish: 'ctrl+shift+p', appBindings: [binding] }
const diagnostics = {
  shortcuts: profile,
  shortcutRegistrationReady: false,
  shortcutRegistrationMessage: '快捷键尚未注册',
  microphoneAuthorized: true,
  accessibilityTrusted: false,
  inputMonitoringTrusted: true,
}
const paste = {
  commandSent: true,
  insertionVerified: false,
  message: '已粘贴',
  requiresAccessibility: false,
  targetApp: 'Notes',
  clipboardWritten: true,
  clipboardMatchesExpected: true,
  clipboardRestoreAttempted: true,
  clipboardRestored: true,
}

interface Case {
  name: string
  decoder: Decoder<unknown>
  good: unknown[]
  bad: unknown[]
}

const strict: Case[] = [
  { name: 'shortcut profile', decoder: decodeShortcutProfile, good: [profile, { ...profile, appBindings: [] }], bad: [{ ...profile, asr: null }, { ...profile, appBindings: [{ ...binding, actionType: 'run' }] }, { ...profile, appBindings: {} }] },
  { name: 'runtime diagnostics', decoder: decodeRuntimeDiagnostics, good: [diagnostics, { ...diagnostics, shortcuts: undefined }], bad: [{ shortcuts: profile }, { ...diagnostics, microphoneAuthorized: 'yes' }, { ...diagnostics, shortcuts: { asr: 'x' } }] },
  { name: 'local config document', decoder: decodeLocalConfigDocument, good: [{ version: 1, updatedAt: '1700000000000', items: {} }, { items: { 'tidewell.settings.v1': { a: 1 } } }], bad: [null, {}, { items: [] }, { version: '1', items: {} }] },
  { name: 'tunnel status', decoder: decodeTunnelStatus, good: [{ enabled: true, subdomain: 'kb', publicUrl: 'https://kb.example.dev', running: true }, { enabled: false, subdomain: null, publicUrl: null, running: false }], bad: [{ enabled: 'no', subdomain: null, publicUrl: null, running: false }, { enabled: true, subdomain: 1, publicUrl: null, running: true }, { subdomain: null }] },
  { name: 'installed applications', decoder: decodeApplicationOptions, good: [[], [{ name: 'Notes', path: '/Applications/Notes.app' }]], bad: [{}, [{ name: 'Notes' }]] },
  {
    name: 'voice run answer',
    decoder: decodeVoicePolishAnswer,
    good: [{ sourceText: 'a', outputText: 'b', mode: 'asr', contextApp: '', audioDurationMs: 1200, paste: null, message: '完成' }, {}],
    bad: [null, 'done', { outputText: 3 }, { message: false }],
  },
  { name: 'paste answer', decoder: decodePasteAnswer, good: [paste, { ...paste, requiresAccessibility: true }], bad: [{ ...paste, insertionVerified: 'false' }, { ...paste, message: 7 }, [paste]] },
  {
    name: 'access token approval',
    decoder: decodeAccessTokenApproval,
    good: [
      { requestId: 'r1', name: 'Chrome 插件', expiresAt: null, origin: 'chrome-extension://abcdef' },
      { requestId: 'r1', name: 'Chrome 插件', expiresAt: null, origin: null },
      { requestId: 'r1', name: 'Chrome 插件', expiresAt: null },
      { requestId: 'r1', name: '', expiresAt: '2027-01-01T00:00:00Z' },
      { requestId: 'r1', name: 'x' },
      { name: 'x', expiresAt: null },
      { requestId: 'r1', name: null, expiresAt: null },
    ],
    bad: [null, 'r1', { requestId: 'r1', name: 'x', expiresAt: 5 }, { requestId: 1, name: 'x' }, { requestId: 'r1', name: ['x'] }, { requestId: 'r1', name: 'x', expiresAt: null, origin: 7 }],
  },
  { name: 'hub notice', decoder: decodeHubNotice, good: ['running', 'idle', 'success', 'error'].map((state) => ({ message: 'm', state })), bad: [{ message: 'm', state: 'warning' }, { message: 1, state: 'idle' }, { state: 'idle' }] },
]

describe('desktop shapes', () => {
  it.each(strict.flatMap((c) => c.good.map((value, i) => [`${c.name} #${i + 1}`, c.decoder, value] as const)))('accepts %s', (_, decoder, value) => {
    expect(() => decoder(value)).not.toThrow()
  })

  it.each(strict.flatMap((c) => c.bad.map((value, i) => [`${c.name} #${i + 1}`, c.decoder, value] as const)))('refuses %s', (_, decoder, value) => {
    expect(() => decoder(value)).toThrow(DecodeError)
  })

  // These payloads have always been read member by member with a default, whatever came.
  it.each<[string, Decoder<unknown>, unknown, unknown]>([
    ['a result payload', decodeResultPayload, { text: '结果', reason: '未粘贴', requiresAccessibility: true }, { text: '结果', reason: '未粘贴', requiresAccessibility: true }],
    ['a partial result payload', decodeResultPayload, { text: '结果' }, { text: '结果', reason: '', requiresAccessibility: false }],
    ['no result payload', decodeResultPayload, null, { text: '', reason: '', requiresAccessibility: false }],
    ['a voice state', decodeFloatingVoiceState, { phase: 'recording', message: '正在录音' }, { phase: 'recording', message: '正在录音' }],
    ['a voice state of other types', decodeFloatingVoiceState, { phase: 1, message: null }, { phase: '', message: '' }],
    ['a voice level', decodeFloatingVoiceLevel, { rmsLevel: 0.25, peakLevel: 2 }, { rmsLevel: 0.25, peakLevel: 2 }],
    ['a voice level that is not a number', decodeFloatingVoiceLevel, { rmsLevel: Number.NaN, peakLevel: '1' }, { rmsLevel: 0, peakLevel: 0 }],
    ['a toast', decodeToastMessage, { message: '复制失败' }, { message: '复制失败' }],
    ['a toast without text', decodeToastMessage, [], { message: '' }],
  ])('reads %s', (_, decoder, value, expected) => {
    expect(decoder(value)).toStrictEqual(expected)
  })

  // An entry that cannot be chosen is left out; a list that is not one is refused with its own text.
  it.each<[string, Decoder<unknown>, unknown, unknown]>([
    ['the catalog', decodeModelCatalog, [{ id: 'm1', capability: 'text', enabled: true, displayName: 'M' }, { id: '', capability: 'asr' }, { capability: 'asr' }, 'x', { id: 'm2', capability: 'asr' }], [{ id: 'm1', capability: 'text', enabled: true, displayName: 'M' }, { id: 'm2', capability: 'asr', enabled: false }]],
    ['the private models', decodePrivateModels, [{ id: 'p1', capability: 'text', baseUrl: 'u' }, { id: 'p2' }, null], [{ id: 'p1', capability: 'text', baseUrl: 'u' }]],
  ])('reads %s', (_, decoder, value, expected) => {
    expect(decoder(value)).toStrictEqual(expected)
  })

  it.each<[Decoder<unknown>, string]>([
    [decodeModelCatalog, '公共模型目录格式无效。'],
    [decodePrivateModels, '本机私有模型格式无效。'],
  ])('refuses a model list that is not a list (%#)', (decoder, message) => {
    expect(() => decoder({})).toThrow(message)
  })
})
