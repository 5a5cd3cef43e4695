import path from 'node:path'
import { expect, test } from './fixtures'
import { deliverEvent } from './support/desktopBridge'
import { artifactsDir } from './support/paths'

const shot = (name: string) => ({ path: path.join(artifactsDir, `${name}.png`), omitBackground: true })

test.describe('the floating voice window', () => {
  test('mirrors the voice run, animates the level and stops or cancels through the desktop', async ({ open, page, desktop }) => {
    await page.setViewportSize({ width: 280, height: 86 })
    desktop.handlers.set('stop_app_voice_recording', () => '正在转文字。')
    desktop.handlers.set('cancel_app_voice_task', () => {
      throw '当前没有正在进行的语音输入'
    })
    await open('?mode=main')
    const bar = page.getByRole('status', { name: '语音输入悬浮条' })
    await expect(bar).toHaveAttribute('data-state', 'ready')
    await expect(bar).toHaveAttribute('title', '按快捷键开始录音，再按一次停止。')

    await deliverEvent(page, 'floating-voice-state', { phase: 'recording', message: '正在录音' })
    await deliverEvent(page, 'floating-voice-level', { rmsLevel: 0.05, peakLevel: 0.2 })
    await expect(bar).toHaveAttribute('data-state', 'recording')
    await expect(page.getByTestId('floating-dot').nth(4)).toHaveAttribute('style', /height: 10.4px; opacity: 0.77/)
    await page.screenshot(shot('floating-recording'))

    await page.getByTestId('floating-confirm').click()
    await expect(bar).toHaveAttribute('title', '正在转文字。')
    expect(desktop.calls.map((c) => c.name)).toContain('stop_app_voice_recording')

    await deliverEvent(page, 'floating-voice-state', { phase: 'transcribing', message: '正在识别语音。' })
    await expect(bar).toHaveAttribute('data-state', 'busy')
    await page.screenshot(shot('floating-busy'))

    await page.keyboard.press('Escape')
    await expect(bar).toHaveAttribute('data-state', 'error')
    await expect(page.getByTestId('floating-hint')).toHaveText('取消语音输入失败。')
    await page.screenshot(shot('floating-error'))
  })
})

test.describe('the toast window', () => {
  test('shows each "toast-message"', async ({ open, page }) => {
    await page.setViewportSize({ width: 460, height: 86 })
    await open('?mode=toast')
    await expect(page.getByTestId('root-view')).toContainText('Tidewell')
    await deliverEvent(page, 'toast-message', { message: '语音识别失败：没有检测到声音。' })
    await expect(page.getByTestId('toast-message')).toHaveText('语音识别失败：没有检测到声音。')
    await page.screenshot(shot('toast-message'))
  })
})

test.describe('the result window', () => {
  const history = [{ id: 'v1', sourceText: '今天下午三点开会', outputText: '今天下午三点开会。', contextApp: 'Notes', createdAt: '' }]

  test('renders the payload through the page hook, selected, and retries the polish against the service', async ({ open, page, desktop }) => {
    await page.setViewportSize({ width: 520, height: 320 })
    desktop.config.set('tidewell.voicePolish.v1', { textModelId: '', dictionary: [], history, styleInstruction: '' })
    desktop.handlers.set('get_last_result_window_payload', () => null)
    // The service runs with an empty catalog, so it refuses the model that the desktop lists.
    desktop.handlers.set('list_public_model_catalog', () => [{ id: 'text-local', displayName: '本机文本', capability: 'text', enabled: true, isDefault: true }])
    desktop.handlers.set('open_accessibility_settings', () => null)
    await open('?mode=result')
    await expect(page.getByRole('button', { name: '重试 AI 润色' })).toBeEnabled()

    await page.evaluate(() =>
      (window as unknown as { __TarvikRenderResult(p: unknown): void }).__TarvikRenderResult({
        text: '今天下午三点开会。',
        reason: '未能粘贴到前台应用：需要辅助功能权限。',
        requiresAccessibility: true,
      }),
    )
    const area = page.getByTestId('result-text')
    await expect(area).toHaveValue('今天下午三点开会。')
    await expect(area).toBeFocused()
    expect(await area.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 9])
    await expect(page.getByTestId('result-status')).toHaveAttribute('data-tone', 'warning')
    await page.screenshot(shot('result-window'))

    await page.getByRole('button', { name: '打开辅助功能设置' }).click()
    await expect(page.getByTestId('result-status')).toHaveText('已打开辅助功能设置，授权 Tidewell 后可重新触发语音输入。')

    await page.getByRole('button', { name: '重试 AI 润色' }).click()
    await expect(page.getByTestId('result-status')).toContainText('重试 AI 润色失败：')
    await expect(page.getByTestId('result-status')).toContainText('服务尚未配置模型。（错误码：MODEL_NOT_CONFIGURED，请求 ID：')
    await expect(area).toHaveValue('今天下午三点开会。')
    await page.screenshot(shot('result-window-retry-failed'))
  })

  test('follows "result-message" and closes through the desktop', async ({ open, page, desktop }) => {
    await page.setViewportSize({ width: 520, height: 320 })
    desktop.handlers.set('get_last_result_window_payload', () => ({ text: '缓存', reason: '', requiresAccessibility: false }))
    desktop.handlers.set('hide_result_window', () => null)
    await open('?mode=result')
    await expect(page.getByTestId('result-text')).toHaveValue('缓存')
    await expect(page.getByRole('button', { name: '打开辅助功能设置' })).toHaveCount(0)
    await deliverEvent(page, 'result-message', { text: '第二段', reason: '已复制成功', requiresAccessibility: false })
    await expect(page.getByTestId('result-text')).toHaveValue('第二段')
    await expect(page.getByTestId('result-status')).toHaveAttribute('data-tone', 'success')
    await page.getByRole('button', { name: '关闭' }).click()
    await expect.poll(() => desktop.calls.map((c) => c.name)).toContain('hide_result_window')
  })
})
