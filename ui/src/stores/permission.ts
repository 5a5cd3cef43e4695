import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invokeDesktop, isDesktopMode } from '../lib/desktop'
import { checkPublicApiHealth, hasPublicApiToken } from '../lib/publicApi'

export type PermissionKey = 'httpApi' | 'microphone' | 'accessibility' | 'inputMonitoring' | 'shortcut'

export interface PermissionItem {
  key: PermissionKey
  name: string
  description: string
  ready: boolean
  message: string
}

const GRANTED = '已授权'
const NOT_GRANTED = '未授权'
const HTTP_DESCRIPTION = '语音识别和文本润色通过独立 HTTP 服务执行。'
const ACCESSIBILITY_DESCRIPTION = '润色读取选中文本和自动粘贴需要。'
const INPUT_MONITORING_DESCRIPTION = '在其它应用中响应语音快捷键需要。'
const SHORTCUT_DESCRIPTION = '后台触发语音和润色动作需要。'

async function desktopItems(): Promise<PermissionItem[]> {
  const d = await invokeDesktop('get_runtime_diagnostics')
  const healthy = await checkPublicApiHealth()
  const granted = (ready: boolean) => (ready ? GRANTED : NOT_GRANTED)
  return [
    { key: 'httpApi', name: 'HTTP 服务', description: HTTP_DESCRIPTION, ready: healthy, message: healthy ? 'App 内部服务已连接' : '未连接' },
    { key: 'microphone', name: '麦克风', description: '语音转文字和语音转文字润色需要。', ready: d.microphoneAuthorized === true, message: granted(d.microphoneAuthorized === true) },
    { key: 'accessibility', name: '辅助功能', description: ACCESSIBILITY_DESCRIPTION, ready: d.accessibilityTrusted === true, message: granted(d.accessibilityTrusted === true) },
    { key: 'inputMonitoring', name: '输入监控', description: INPUT_MONITORING_DESCRIPTION, ready: d.inputMonitoringTrusted === true, message: granted(d.inputMonitoringTrusted === true) },
    {
      key: 'shortcut',
      name: '全局快捷键',
      description: SHORTCUT_DESCRIPTION,
      ready: d.shortcutRegistrationReady === true,
      message: d.shortcutRegistrationMessage || '桌面端运行后检测',
    },
  ]
}

async function browserItems(): Promise<PermissionItem[]> {
  const healthy = await checkPublicApiHealth()
  const token = healthy && (await hasPublicApiToken())
  return [
    {
      key: 'httpApi',
      name: 'HTTP 服务',
      description: HTTP_DESCRIPTION,
      ready: healthy && token,
      message: !healthy ? '未连接' : token ? '已连接并授权' : '已连接，等待授权',
    },
    { key: 'microphone', name: '麦克风', description: '语音转文字和语音转文字润色由 Tidewell App 录音。', ready: false, message: '请在 Tidewell App 中授权' },
    { key: 'accessibility', name: '辅助功能', description: ACCESSIBILITY_DESCRIPTION, ready: false, message: '仅桌面自动粘贴需要' },
    { key: 'inputMonitoring', name: '输入监控', description: INPUT_MONITORING_DESCRIPTION, ready: false, message: '请在 Tidewell App 中授权' },
    { key: 'shortcut', name: '全局快捷键', description: SHORTCUT_DESCRIPTION, ready: false, message: '仅桌面后台操作需要' },
  ]
}

export const usePermissionStore = defineStore('permission', () => {
  const items = ref<PermissionItem[]>([])
  const loading = ref(false)
  const message = ref('')

  const isReady = (key: PermissionKey) => items.value.some((i) => i.key === key && i.ready)
  const voiceReady = computed(() => isReady('microphone') && isReady('httpApi'))
  const textPolishReady = computed(() => isReady('accessibility') && isReady('httpApi'))

  async function refreshPermissions() {
    loading.value = true
    try {
      items.value = isDesktopMode() ? await desktopItems() : await browserItems()
    } catch (e) {
      message.value = e instanceof Error ? e.message : '刷新权限失败。'
    } finally {
      loading.value = false
    }
  }

  async function openPermission(key: string) {
    if (key === 'microphone') {
      if (!(await invokeDesktop('request_microphone_access'))) await invokeDesktop('open_microphone_settings')
    } else if (key === 'accessibility') {
      await invokeDesktop('open_accessibility_settings')
    } else if (key === 'inputMonitoring') {
      if (!(await invokeDesktop('request_input_monitoring_access'))) await invokeDesktop('open_input_monitoring_settings')
    } else {
      return
    }
    await refreshPermissions()
  }

  return { items, loading, message, voiceReady, textPolishReady, refreshPermissions, openPermission }
})
