// The one channel to the desktop: its commands (a typed map, each call settles exactly once, each
// reply decoded by its command's shape) and its events (each payload decoded by its event's
// shape). In an ordinary browser there is no bridge and only the public API is reachable.

import { DecodeError, bool, text, unknownValue, type Decoder } from './decode'
import {
  decodeModelCatalog,
  decodeModelTest,
  decodePrivateModels,
  decodeSavedModel,
  type PrivateModelRecord,
  type PrivateModelTestResponse,
  type PublicModelCatalogRecord,
} from './api/modelRecords'
import {
  decodeAccessTokenApproval,
  decodeApplicationOptions,
  decodeExtensionDownload,
  decodeFloatingVoiceLevel,
  decodeFloatingVoiceState,
  decodeHubNotice,
  decodeLocalConfigDocument,
  decodePasteAnswer,
  decodeResultPayload,
  decodeRuntimeDiagnostics,
  decodeSelectedText,
  decodeShortcutProfile,
  decodeToastMessage,
  decodeTunnelStatus,
  decodeVoicePolishAnswer,
  type AccessTokenApprovalEvent,
  type ApplicationOption,
  type ExtensionDownload,
  type FloatingVoiceLevel,
  type FloatingVoiceState,
  type HubNotice,
  type LocalConfigDocument,
  type PasteAnswer,
  type PublicApiTunnelStatus,
  type ResultWindowPayload,
  type RuntimeDiagnostics,
  type SelectedText,
  type ShortcutProfile,
  type ToastMessage,
  type TrayHistoryItem,
  type VoicePolishAnswer,
} from './desktopShapes'

export type {
  AccessTokenApprovalEvent,
  ApplicationOption,
  ExtensionDownload,
  HubNotice,
  LocalConfigDocument,
  PublicApiTunnelStatus,
  ResultWindowPayload,
  RuntimeDiagnostics,
  ShortcutAppBinding,
  ShortcutProfile,
  TrayHistoryItem,
} from './desktopShapes'

export const BROWSER_MODE_TEXT = '当前功能需要在 Tidewell 桌面端中使用。'
export const MODEL_COMMAND_FALLBACK_TEXT = '模型管理操作失败，请查看本机日志。'

type ModelRequest = Record<string, unknown>
type None = Record<string, never>

export interface DesktopCommands {
  show_hub_window: { args: None; reply: null }
  hide_hub_window: { args: None; reply: null }
  show_main_window: { args: None; reply: string }
  hide_main_window: { args: None; reply: null }
  show_error_bubble: { args: { message: string }; reply: null }
  hide_toast_window: { args: None; reply: null }
  show_result_window: { args: ResultWindowPayload; reply: null }
  hide_result_window: { args: None; reply: null }
  get_last_result_window_payload: { args: None; reply: ResultWindowPayload | null }
  read_local_config_value: { args: { key: string }; reply: unknown }
  write_local_config_value: { args: { key: string; value: unknown }; reply: null }
  remove_local_config_value: { args: { key: string }; reply: null }
  read_local_config_snapshot: { args: None; reply: LocalConfigDocument }
  start_local_config_watch: { args: None; reply: null }
  get_login_launch: { args: None; reply: boolean }
  set_login_launch: { args: { enabled: boolean }; reply: null }
  set_dock_visible: { args: { visible: boolean }; reply: null }
  get_frontmost_app: { args: None; reply: string }
  list_installed_applications: { args: None; reply: ApplicationOption[] }
  open_local_file_with_default_app: { args: { filePath: string }; reply: null }
  download_browser_extension_zip: { args: None; reply: ExtensionDownload }
  get_runtime_diagnostics: { args: None; reply: RuntimeDiagnostics }
  list_private_models: { args: None; reply: PrivateModelRecord[] }
  list_public_model_catalog: { args: None; reply: PublicModelCatalogRecord[] }
  save_private_model: { args: { request: ModelRequest }; reply: Record<string, unknown> }
  test_private_model: { args: { request: ModelRequest }; reply: PrivateModelTestResponse }
  delete_private_model: { args: { modelId: string }; reply: null }
  get_public_api_tunnel_status: { args: None; reply: PublicApiTunnelStatus }
  set_public_api_tunnel_enabled: { args: { enabled: boolean }; reply: PublicApiTunnelStatus }
  get_public_api_token: { args: None; reply: string }
  set_public_api_token: { args: { token: string }; reply: null }
  clear_public_api_token_if_matches: { args: { expectedToken: string }; reply: boolean }
  refresh_public_api_token_if_matches: { args: { expectedToken: string }; reply: string }
  respond_public_api_access_token_request: { args: { requestId: string; approved: boolean }; reply: null }
  approve_public_api_device: { args: { userCode: string }; reply: null }
  run_app_voice_polish: { args: { mode: string; targetApp: string }; reply: VoicePolishAnswer }
  stop_app_voice_recording: { args: None; reply: string }
  cancel_app_voice_task: { args: None; reply: string }
  request_microphone_access: { args: None; reply: boolean }
  request_input_monitoring_access: { args: None; reply: boolean }
  open_microphone_settings: { args: None; reply: null }
  open_accessibility_settings: { args: None; reply: null }
  open_input_monitoring_settings: { args: None; reply: null }
  register_shortcuts: { args: { shortcuts: ShortcutProfile }; reply: ShortcutProfile }
  suspend_shortcuts_for_recording: { args: None; reply: null }
  set_system_output_muted: { args: { muted: boolean }; reply: boolean }
  play_native_interaction_sound: { args: { kind: string }; reply: null }
  paste_text: { args: { text: string; targetApp: string }; reply: PasteAnswer }
  read_selected_text: { args: None; reply: SelectedText }
  sync_tray_dictation_history: { args: { items: TrayHistoryItem[] }; reply: null }
}

export type DesktopCommand = keyof DesktopCommands
export type CommandArgs<C extends DesktopCommand> = DesktopCommands[C]['args']
export type CommandReply<C extends DesktopCommand> = DesktopCommands[C]['reply']

export interface DesktopEvents {
  'local-config-changed': LocalConfigDocument
  'hub-switch-view': string
  'hub-show-notice': HubNotice
  'hub-start-mode': string
  'public-api-access-token-requested': AccessTokenApprovalEvent
  'floating-voice-state': FloatingVoiceState
  'floating-voice-level': FloatingVoiceLevel
  'floating-voice-nudge': unknown
  'toast-show': unknown
  'result-window-show': ResultWindowPayload
  'toast-message': ToastMessage
  'result-message': ResultWindowPayload
}

export type DesktopEvent = keyof DesktopEvents

// The page does not read these replies; whatever comes settles the call.
const ignored: Decoder<null> = () => null
const resultOrNone: Decoder<ResultWindowPayload | null> = (v) => (v === null || v === undefined ? null : decodeResultPayload(v))

const replies: { [C in DesktopCommand]: Decoder<CommandReply<C>> } = {
  show_hub_window: ignored,
  hide_hub_window: ignored,
  show_main_window: text,
  hide_main_window: ignored,
  show_error_bubble: ignored,
  hide_toast_window: ignored,
  show_result_window: ignored,
  hide_result_window: ignored,
  get_last_result_window_payload: resultOrNone,
  read_local_config_value: unknownValue,
  write_local_config_value: ignored,
  remove_local_config_value: ignored,
  read_local_config_snapshot: decodeLocalConfigDocument,
  start_local_config_watch: ignored,
  get_login_launch: bool,
  set_login_launch: ignored,
  set_dock_visible: ignored,
  get_frontmost_app: text,
  list_installed_applications: decodeApplicationOptions,
  open_local_file_with_default_app: ignored,
  download_browser_extension_zip: decodeExtensionDownload,
  get_runtime_diagnostics: decodeRuntimeDiagnostics,
  list_private_models: decodePrivateModels,
  list_public_model_catalog: decodeModelCatalog,
  save_private_model: decodeSavedModel,
  test_private_model: decodeModelTest,
  delete_private_model: ignored,
  get_public_api_tunnel_status: decodeTunnelStatus,
  set_public_api_tunnel_enabled: decodeTunnelStatus,
  get_public_api_token: text,
  set_public_api_token: ignored,
  clear_public_api_token_if_matches: bool,
  refresh_public_api_token_if_matches: text,
  respond_public_api_access_token_request: ignored,
  approve_public_api_device: ignored,
  run_app_voice_polish: decodeVoicePolishAnswer,
  stop_app_voice_recording: text,
  cancel_app_voice_task: text,
  request_microphone_access: bool,
  request_input_monitoring_access: bool,
  open_microphone_settings: ignored,
  open_accessibility_settings: ignored,
  open_input_monitoring_settings: ignored,
  register_shortcuts: decodeShortcutProfile,
  suspend_shortcuts_for_recording: ignored,
  set_system_output_muted: bool,
  play_native_interaction_sound: ignored,
  paste_text: decodePasteAnswer,
  read_selected_text: decodeSelectedText,
  sync_tray_dictation_history: ignored,
}

const payloads: { [E in DesktopEvent]: Decoder<DesktopEvents[E]> } = {
  'local-config-changed': decodeLocalConfigDocument,
  'hub-switch-view': text,
  'hub-show-notice': decodeHubNotice,
  'hub-start-mode': text,
  'public-api-access-token-requested': decodeAccessTokenApproval,
  'floating-voice-state': decodeFloatingVoiceState,
  'floating-voice-level': decodeFloatingVoiceLevel,
  'floating-voice-nudge': unknownValue,
  'toast-show': unknownValue,
  'result-window-show': decodeResultPayload,
  'toast-message': decodeToastMessage,
  'result-message': decodeResultPayload,
}

// A reply that does not fit its command. It is not an Error, so the views take it the way they
// take a refusal of the desktop: with their own wording.
export class MalformedReply {
  constructor(
    readonly command: DesktopCommand,
    readonly path: string,
  ) {}
}

export function decodeReply<C extends DesktopCommand>(command: C, reply: unknown): CommandReply<C> {
  try {
    return replies[command](reply)
  } catch (e) {
    if (e instanceof DecodeError) throw new MalformedReply(command, e.path)
    throw e
  }
}

// An event whose payload does not fit is dropped: acting on half of it could only mislead. Some
// events carry no payload, so a fitting one comes wrapped.
export function decodePayload<E extends DesktopEvent>(name: E, payload: unknown): { payload: DesktopEvents[E] } | undefined {
  try {
    return { payload: payloads[name](payload) }
  } catch (e) {
    if (e instanceof DecodeError) return undefined
    throw e
  }
}

// What the window framework injects into its own windows before any page script runs.
interface FrameworkBridge {
  invoke(name: string, args: unknown): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): () => void
}

function bridge(): FrameworkBridge | undefined {
  const candidate = (globalThis as { __TIDEWELL__?: FrameworkBridge }).__TIDEWELL__
  return candidate && typeof candidate.invoke === 'function' ? candidate : undefined
}

export function isDesktopMode(): boolean {
  return bridge() !== undefined
}

// A refusal of the desktop rejects with its own text as a plain value, so views fall back to their
// own wording; only the browser case is an error object, because its text is meant to be shown.
export function invokeDesktop<C extends DesktopCommand>(command: C, ...rest: CommandArgs<C> extends None ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]): Promise<CommandReply<C>> {
  const b = bridge()
  if (!b) return Promise.reject(new Error(BROWSER_MODE_TEXT))
  const args = rest[0] ?? {}
  try {
    return Promise.resolve(b.invoke(command, args)).then((reply) => decodeReply(command, reply))
  } catch (e) {
    return Promise.reject(e)
  }
}

export async function invokeModelCommand<C extends DesktopCommand>(command: C, ...rest: CommandArgs<C> extends None ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]): Promise<CommandReply<C>> {
  try {
    return await invokeDesktop(command, ...rest)
  } catch (e) {
    if (e instanceof Error) throw e
    if (typeof e === 'string' && e.trim() !== '') throw new Error(e.trim())
    throw new Error(MODEL_COMMAND_FALLBACK_TEXT)
  }
}

export function listenEvent<E extends DesktopEvent>(name: E, handler: (payload: DesktopEvents[E]) => void): () => void {
  const deliver = (payload: unknown) => {
    const decoded = decodePayload(name, payload)
    if (decoded) handler(decoded.payload)
  }
  const b = bridge()
  if (b) {
    const stop = b.listen(name, deliver)
    return () => stop()
  }
  const onEvent = (event: Event) => deliver(event instanceof CustomEvent ? event.detail : undefined)
  window.addEventListener(name, onEvent)
  return () => window.removeEventListener(name, onEvent)
}
