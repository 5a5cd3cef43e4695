// What the Codex connection dialog shows for a store state: first matching row wins in each table.

import type { ConnectionState, DialogResult } from '../stores/codexConnection'

export interface CodexDialogInput {
  restarting: boolean
  result: DialogResult
  state: ConnectionState
  canRestart: boolean
  message: string
  restartErrorMessage: string
  requestInFlight: boolean
}

export type DialogAction = 'close' | 'restart' | 'refresh' | 'none'

export interface DialogButton {
  label: string
  action: DialogAction
  disabled: boolean
  spinner?: boolean
  primary?: boolean
}

export interface CodexDialogContent {
  title: string
  description: string
  note: string
  icon: 'spinner' | 'check' | 'alert'
  buttons: DialogButton[]
}

const FORCE_QUIT_NOTE =
  '正常退出失败时，Tidewell 会强制结束已验证的官方 Codex 进程；未发送的草稿和尚未完成的手工任务可能丢失。只有点击“重启 Codex”后才会执行。'

function heading(i: CodexDialogInput): [string, string] {
  if (i.result === 'success') return ['Codex 已重新连接', '现在可以由 Codex Desktop 原生创建新会话并发送任务。']
  if (i.result === 'failure') return ['Codex 重启失败', '未能重新连接 Codex。请确认 Codex 已安装并可正常启动，然后重试。']
  if (i.restarting) return ['正在重启 Codex', '重启期间无法创建新会话或发送任务，请稍候。']
  switch (i.state) {
    case 'connected':
      return ['Codex 已连接', '连接正常。Tidewell 通过 Codex Desktop 原生创建新会话并发送首次任务，避免独立写入与 Desktop 状态冲突。']
    case 'disconnected':
      return ['Codex 未连接', '已有会话仍可查询；由任务排队创建 Codex 会话并发送首次任务需要先连接 Codex Desktop。']
    case 'blocked':
      return ['Codex 连接受阻', '已有会话仍可查询；Codex 当前无法建立安全连接，任务排队执行暂不可用。']
    case 'unsupported':
      return ['当前平台不支持 Codex 连接', '当前操作系统不支持 Codex Desktop 连接和重启；已有会话仍可查询，任务排队执行不可用。']
    case 'checking':
      return ['正在检测 Codex', '正在通过本机 HTTP 服务确认 Codex 连接状态。']
    default:
      return ['暂时无法获取 Codex 状态', '连接状态检查失败。Tidewell 不会在状态不明时创建 Codex 会话或发送任务。']
  }
}

function note(i: CodexDialogInput): string {
  if (i.result === 'failure') return i.restartErrorMessage
  switch (i.state) {
    case 'unknown':
      return i.message
    case 'connected':
      return '如果会话页面或任务发送异常，可以手动重启。正常退出失败时，Tidewell 会强制结束已验证的官方 Codex 进程；未发送的草稿和尚未完成的手工任务可能丢失。'
    case 'disconnected':
    case 'blocked':
      return i.canRestart ? FORCE_QUIT_NOTE : i.message || '当前状态暂不允许重启，请稍后重新检测。'
    case 'unsupported':
      return i.message
    default:
      return ''
  }
}

function buttons(i: CodexDialogInput): DialogButton[] {
  const restart = (label: string): DialogButton => ({ label, action: 'restart', disabled: !i.canRestart, primary: true })
  const close = (label: string): DialogButton => ({ label, action: 'close', disabled: false })
  if (i.restarting) return [{ label: '重启中', action: 'none', disabled: true, spinner: true, primary: true }]
  if (i.result === 'success') return [{ ...close('完成'), primary: true }]
  if (i.state === 'connected') return [restart('重启 Codex'), close('知道了')]
  if (i.result === 'failure') return [close('取消'), restart('重试')]
  if (i.state === 'unknown' || i.state === 'checking') {
    return [
      close('关闭'),
      { label: i.requestInFlight ? '检测中' : '重新检测', action: 'refresh', disabled: i.requestInFlight, primary: true },
    ]
  }
  if (i.state === 'unsupported') return [close('知道了')]
  return [close('稍后处理'), restart('重启 Codex')]
}

export function codexDialogContent(i: CodexDialogInput): CodexDialogContent {
  const [title, description] = heading(i)
  const icon = i.restarting ? 'spinner' : i.state === 'connected' || i.result === 'success' ? 'check' : 'alert'
  return { title, description, note: note(i), icon, buttons: buttons(i) }
}
