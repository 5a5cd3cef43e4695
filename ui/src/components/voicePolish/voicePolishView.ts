import { normalizeHistoryTime } from '../../stores/voicePolish'

export interface ReadinessInput {
  microphoneReady: boolean
  serviceReady: boolean
  hasSpeechModel: boolean
  hasTextModel: boolean
}

export function statusCard(r: ReadinessInput): { title: string; description: string } {
  if (!r.microphoneReady)
    return { title: '还缺少麦克风权限', description: '麦克风权限用于录音收音；公共 HTTP 服务负责语音识别，并可继续整理口语、补齐标点和修正明显误识别。' }
  if (!r.serviceReady) return { title: '还缺少 HTTP 服务授权', description: 'HTTP 服务需要先连接并完成设备码授权，授权成功后才能提交录音。' }
  if (!r.hasSpeechModel) return { title: '还缺少可用 ASR 模型', description: '服务目录中需要已启用的 ASR 模型，才能使用语音转文字。' }
  if (!r.hasTextModel) return { title: '语音转文字已就绪', description: 'ASR 模型可用，可以正常语音转文字；配置文本模型后还可继续自动润色。' }
  return { title: '语音处理已准备好', description: '服务端语音识别和文本处理能力已就绪：可以只转文字，也可以转文字后继续自动整理和润色。' }
}

export type BlockedAction = 'permissionPage' | 'grantMicrophone' | 'modelManage' | 'httpApiDoc'

export function blockedState(r: ReadinessInput, desktop: boolean): { title: string; description: string; label: string; action: BlockedAction } {
  if (!r.microphoneReady && !desktop)
    return { title: '请先开启麦克风权限', description: '网页只负责配置和历史展示，请在 Tidewell App 中授权麦克风并使用全局快捷键。', label: '查看权限说明', action: 'permissionPage' }
  if (!r.microphoneReady)
    return { title: '请先开启麦克风权限', description: '语音转文字由 Tidewell App 录音，需要先给 App 开启麦克风权限。', label: '去开启权限', action: 'grantMicrophone' }
  if (!r.hasSpeechModel)
    return { title: '请先配置可用 ASR 模型', description: '模型目录缺少已启用的 ASR 模型，请前往模型管理配置。', label: '去模型管理', action: 'modelManage' }
  return { title: '语音服务暂不可用', description: '公共 HTTP 服务未提供语音识别能力，请联系服务管理员检查部署配置。', label: '检查 HTTP 服务', action: 'httpApiDoc' }
}

const TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', {
  timeZone: 'Asia/Shanghai',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hour12: false,
})

export function historyTimeText(createdAt: string): string {
  const iso = normalizeHistoryTime(createdAt)
  if (iso === '') return '时间未记录'
  const parts = Object.fromEntries(TIME_FORMAT.formatToParts(new Date(iso)).map((p) => [p.type, p.value]))
  const hour = parts.hour === '24' ? '00' : parts.hour
  return `${parts.year}/${parts.month}/${parts.day} ${hour}:${parts.minute}:${parts.second} 北京时间`
}
