// The one channel to the desktop: its commands (a typed map, each call settles exactly once) and
// its events. In an ordinary browser there is no bridge and only the public API is reachable.

export const BROWSER_MODE_TEXT = '当前功能需要在 Tidewell 桌面端中使用。'
export const MODEL_COMMAND_FALLBACK_TEXT = '模型管理操作失败，请查看本机日志。'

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

export interface AccessTokenApprovalEvent {
  requestId: string
  name: string
  expiresAt?: string | null
}

export interface HubNotice {
  message: string
  state: 'running' | 'idle' | 'success' | 'error'
}

// The record shapes the model views read live with those views; the channel passes them through.
type ModelRecord = Record<string, unknown>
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
  download_browser_extension_zip: { args: None; reply: { path: string; fileName?: string } }
  get_runtime_diagnostics: { args: None; reply: RuntimeDiagnostics }
  list_private_models: { args: None; reply: ModelRecord[] }
  list_public_model_catalog: { args: None; reply: ModelRecord[] }
  save_private_model: { args: { request: ModelRecord }; reply: ModelRecord }
  test_private_model: { args: { request: ModelRecord }; reply: { success: boolean; errorCode?: string; message: string } }
  delete_private_model: { args: { modelId: string }; reply: null }
  get_public_api_tunnel_status: { args: None; reply: PublicApiTunnelStatus }
  set_public_api_tunnel_enabled: { args: { enabled: boolean }; reply: PublicApiTunnelStatus }
  get_public_api_token: { args: None; reply: string }
  set_public_api_token: { args: { token: string }; reply: null }
  clear_public_api_token_if_matches: { args: { expectedToken: string }; reply: boolean }
  refresh_public_api_token_if_matches: { args: { expectedToken: string }; reply: string }
  respond_public_api_access_token_request: { args: { requestId: string; approved: boolean }; reply: null }
  approve_public_api_device: { args: { userCode: string }; reply: null }
  run_app_voice_polish: { args: { mode: string; targetApp: string }; reply: Record<string, unknown> }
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
  paste_text: { args: { text: string; targetApp: string }; reply: Record<string, unknown> }
  read_selected_text: { args: None; reply: Record<string, unknown> }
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
  'floating-voice-state': { phase: string; message: string }
  'floating-voice-level': { rmsLevel: number; peakLevel: number }
  'floating-voice-nudge': unknown
  'toast-show': unknown
  'result-window-show': ResultWindowPayload
  'toast-message': { message?: string } | null
  'result-message': Partial<ResultWindowPayload> | null
}

export type DesktopEvent = keyof DesktopEvents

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
    return Promise.resolve(b.invoke(command, args)) as Promise<CommandReply<C>>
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
  const b = bridge()
  if (b) {
    const stop = b.listen(name, (payload) => handler(payload as DesktopEvents[E]))
    return () => stop()
  }
  const onEvent = (event: Event) => handler((event as CustomEvent<DesktopEvents[E]>).detail)
  window.addEventListener(name, onEvent)
  return () => window.removeEventListener(name, onEvent)
}
