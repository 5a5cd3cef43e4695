import { describe, expect, it } from 'vitest'
import { clampLevel, displayStateOf, recordingDots, shortHint } from './floatingVoice'

describe('the floating bar look', () => {
  it.each([
    ['recording', 'recording'],
    ['error', 'error'],
    ['idle', 'ready'],
    ['success', 'ready'],
    ['transcribing', 'busy'],
    ['polishing', 'busy'],
    ['', 'busy'],
  ])('phase "%s" draws "%s"', (phase, state) => expect(displayStateOf(phase)).toBe(state))

  it.each([
    [0.5, 0.5],
    [1.7, 1],
    [-0.2, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    ['0.4', 0],
    [undefined, 0],
  ])('level %s is stored as %s', (value, stored) => expect(clampLevel(value)).toBe(stored))

  it('sizes the dots by level, weight, gain and floor', () => {
    const dots = recordingDots(0.05)
    expect(dots[4]).toEqual({ height: 10.4, opacity: 0.77 })
    expect(dots[0]).toEqual({ height: 6, opacity: 0.77 })
    // Silence still draws the floor, a loud level tops out at full size.
    expect(recordingDots(0)[4]).toEqual({ height: 3.1, opacity: 0.47 })
    expect(recordingDots(1)[4]).toEqual({ height: 16, opacity: 1 })
    expect(recordingDots(0.05)).toHaveLength(9)
  })

  it.each([
    ['   ', '操作失败，请检查网络。'],
    ['模型 qwen-asr 识别失败', '操作失败，请检查网络或模型配置。'],
    ['上游没有回应', '操作失败，请检查网络或模型配置。'],
    ['请求被拒绝', '操作失败，请检查网络或模型配置。'],
    ['语音识别超时了', '操作失败，请检查网络或模型配置。'],
    ['  没有检测到声音。 ', '没有检测到声音。'],
    ['取消语音输入失败。', '取消语音输入失败。'],
  ])('the hint for "%s" is "%s"', (message, hint) => expect(shortHint(message)).toBe(hint))
})
