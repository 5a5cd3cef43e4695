// The shapes of what the desktop answers and announces, each with its decoder. Records the views
// show as they come are checked strictly; the payloads of the voice bar, the toast and the result
// window have always been read member by member with a default, and their decoders keep that.

import { anyObject, bool, isPlainObject, listOf, maybe, nullable, num, oneOf, optional, record, text, type Decoder } from './decode'
import { asText } from './lenient'

export interface ShortcutAppBinding {
  id: string
  shortcut: string
  appName: string
  appPath: string
  actionType: 'openApp'
  createdAt: string
}

export interface ShortcutProfile {
  asr: string
  dictate: string
  polish: string
  appBindings: ShortcutAppBinding[]
}

export interface LocalConfigDocument {
  version?: number
  updatedAt?: string
  items: Record<string, unknown>
}

export interface ResultWindowPayload {
  text: string
  reason: string
  requiresAccessibility: boolean
}

export interface RuntimeDiagnostics {
  shortcuts?: ShortcutProfile
  shortcutRegistrationReady: boolean
  shortcutRegistrationMessage: string
  microphoneAuthorized: boolean
  accessibilityTrusted: boolean
  inputMonitoringTrusted: boolean
}

export interface PublicApiTunnelStatus {
  enabled: boolean
  subdomain: string | null
  publicUrl: string | null
  running: boolean
}

export interface ApplicationOption {
  name: string
  path: string
}

export interface TrayHistoryItem {
  id: string
  text: string
  createdAt?: string
}

// The dialog shows "-" for a missing id or name rather than hiding the request, and events of
// desktops older than `origin` still arrive without it.
export interface AccessTokenApprovalEvent {
  requestId?: string | null
  name?: string | null
  expiresAt?: string | null
  origin?: string | null
}

export interface HubNotice {
  message: string
  state: 'running' | 'idle' | 'success' | 'error'
}

export interface ExtensionDownload {
  filePath?: string
  path?: string
}

export interface VoicePolishAnswer {
  outputText?: string
  message?: string
  [key: string]: unknown
}

export interface PasteAnswer {
  insertionVerified?: boolean
  message?: string
  requiresAccessibility?: boolean
  [key: string]: unknown
}

export interface SelectedText {
  text?: string
  targetApp?: string
  [key: string]: unknown
}

export interface FloatingVoiceState {
  phase: string
  message: string
}

export interface FloatingVoiceLevel {
  rmsLevel: number
  peakLevel: number
}

export interface ToastMessage {
  message: string
}

const shortcutBinding = record<ShortcutAppBinding>({
  id: text,
  shortcut: text,
  appName: text,
  appPath: text,
  actionType: oneOf(['openApp'] as const),
  createdAt: text,
})

export const decodeShortcutProfile = record<ShortcutProfile>({ asr: text, dictate: text, polish: text, appBindings: listOf(shortcutBinding) })

export const decodeRuntimeDiagnostics = record<RuntimeDiagnostics>({
  shortcuts: optional(decodeShortcutProfile),
  shortcutRegistrationReady: bool,
  shortcutRegistrationMessage: text,
  microphoneAuthorized: bool,
  accessibilityTrusted: bool,
  inputMonitoringTrusted: bool,
})

export const decodeLocalConfigDocument = record<LocalConfigDocument>({ version: optional(num), updatedAt: optional(text), items: anyObject })

export const decodeTunnelStatus = record<PublicApiTunnelStatus>({ enabled: bool, subdomain: nullable(text), publicUrl: nullable(text), running: bool })

export const decodeApplicationOptions = listOf(record<ApplicationOption>({ name: text, path: text }))

export const decodeExtensionDownload = record<ExtensionDownload>({ filePath: optional(text), path: optional(text) })

export const decodeVoicePolishAnswer = record<VoicePolishAnswer>({ outputText: optional(text), message: optional(text) })

export const decodePasteAnswer = record<PasteAnswer>({ insertionVerified: optional(bool), message: optional(text), requiresAccessibility: optional(bool) })

export const decodeSelectedText = record<SelectedText>({ text: optional(text), targetApp: optional(text) })

export const decodeAccessTokenApproval = record<AccessTokenApprovalEvent>({ requestId: maybe(text), name: maybe(text), expiresAt: maybe(text), origin: maybe(text) })

export const decodeHubNotice = record<HubNotice>({ message: text, state: oneOf(['running', 'idle', 'success', 'error'] as const) })

const member = (v: unknown, key: string): unknown => (isPlainObject(v) ? v[key] : undefined)
const level = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

export const decodeResultPayload: Decoder<ResultWindowPayload> = (v) => ({
  text: asText(member(v, 'text')),
  reason: asText(member(v, 'reason')),
  requiresAccessibility: Boolean(member(v, 'requiresAccessibility')),
})

export const decodeFloatingVoiceState: Decoder<FloatingVoiceState> = (v) => ({ phase: asText(member(v, 'phase')), message: asText(member(v, 'message')) })

export const decodeFloatingVoiceLevel: Decoder<FloatingVoiceLevel> = (v) => ({ rmsLevel: level(member(v, 'rmsLevel')), peakLevel: level(member(v, 'peakLevel')) })

export const decodeToastMessage: Decoder<ToastMessage> = (v) => ({ message: asText(member(v, 'message')) })
