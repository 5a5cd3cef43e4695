import { describe, expect, it } from 'vitest'
import { codexDialogContent, type CodexDialogInput } from './codexDialogContent'

const base: CodexDialogInput = {
  restarting: false,
  result: 'status',
  state: 'disconnected',
  canRestart: true,
  message: '状态消息',
  restartErrorMessage: '重启错误',
  requestInFlight: false,
}

const FORCE_NOTE = '正常退出失败时，Tidewell 会强制结束已验证的官方 Codex 进程；未发送的草稿和尚未完成的手工任务可能丢失。只有点击“重启 Codex”后才会执行。'

describe('the Codex connection dialog', () => {
  it.each([
    { over: { result: 'success', restarting: false, state: 'connected' }, title: 'Codex 已重新连接', note: '如果会话页面或任务发送异常，可以手动重启。正常退出失败时，Tidewell 会强制结束已验证的官方 Codex 进程；未发送的草稿和尚未完成的手工任务可能丢失。', buttons: ['完成'], icon: 'check' },
    { over: { result: 'failure', state: 'unknown' }, title: 'Codex 重启失败', note: '重启错误', buttons: ['取消', '重试'], icon: 'alert' },
    { over: { result: 'failure', state: 'disconnected' }, title: 'Codex 重启失败', note: '重启错误', buttons: ['取消', '重试'], icon: 'alert' },
    { over: { restarting: true, state: 'restarting' }, title: '正在重启 Codex', note: '', buttons: ['重启中'], icon: 'spinner' },
    { over: { state: 'connected' }, title: 'Codex 已连接', buttons: ['重启 Codex', '知道了'], icon: 'check' },
    { over: { state: 'disconnected' }, title: 'Codex 未连接', note: FORCE_NOTE, buttons: ['稍后处理', '重启 Codex'], icon: 'alert' },
    { over: { state: 'blocked', canRestart: false }, title: 'Codex 连接受阻', note: '状态消息', buttons: ['稍后处理', '重启 Codex'], icon: 'alert' },
    { over: { state: 'blocked', canRestart: false, message: '' }, title: 'Codex 连接受阻', note: '当前状态暂不允许重启，请稍后重新检测。', buttons: ['稍后处理', '重启 Codex'], icon: 'alert' },
    { over: { state: 'unsupported' }, title: '当前平台不支持 Codex 连接', note: '状态消息', buttons: ['知道了'], icon: 'alert' },
    { over: { state: 'checking' }, title: '正在检测 Codex', note: '', buttons: ['关闭', '重新检测'], icon: 'alert' },
    { over: { state: 'unknown', requestInFlight: true }, title: '暂时无法获取 Codex 状态', note: '状态消息', buttons: ['关闭', '检测中'], icon: 'alert' },
  ] as const)('$title / $over', ({ over, title, note, buttons, icon }) => {
    const c = codexDialogContent({ ...base, ...over })
    expect(c.title).toBe(title)
    if (note !== undefined) expect(c.note).toBe(note)
    expect(c.buttons.map((b) => b.label)).toEqual(buttons)
    expect(c.icon).toBe(icon)
  })

  it.each([
    { over: { state: 'connected', canRestart: false }, label: '重启 Codex', disabled: true },
    { over: { result: 'failure', canRestart: true }, label: '重试', disabled: false },
    { over: { state: 'unknown', requestInFlight: true }, label: '检测中', disabled: true },
    { over: { restarting: true }, label: '重启中', disabled: true },
  ] as const)('"$label" disabled: $disabled', ({ over, label, disabled }) => {
    const b = codexDialogContent({ ...base, ...over }).buttons.find((x) => x.label === label)!
    expect(b.disabled).toBe(disabled)
  })
})
