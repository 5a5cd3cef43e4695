import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeDesktop } from '../testing/fakeDesktop'
import { invokeDesktop, invokeModelCommand, isDesktopMode, listenEvent } from './desktop'
import { NOT_PLAIN_JSON_TEXT, writeLocalConfig } from './localConfig'

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__TIDEWELL__
})

describe('in a browser', () => {
  it('desktop commands fail with the browser text, events come as page events', async () => {
    expect(isDesktopMode()).toBe(false)
    await expect(invokeDesktop('get_login_launch')).rejects.toThrow('当前功能需要在 Tidewell 桌面端中使用。')
    const seen = vi.fn()
    const stop = listenEvent('hub-switch-view', seen)
    window.dispatchEvent(new CustomEvent('hub-switch-view', { detail: 'settings' }))
    stop()
    window.dispatchEvent(new CustomEvent('hub-switch-view', { detail: 'permission' }))
    expect(seen.mock.calls).toEqual([['settings']])
  })
})

describe('in the desktop', () => {
  it('sends the arguments, settles with the answer, and rejects with the desktop text as a plain value', async () => {
    const d = installFakeDesktop({
      set_login_launch: ({ enabled }) => (enabled ? null : Promise.reject('当前窗口无权执行该操作')),
    })
    expect(isDesktopMode()).toBe(true)
    await expect(invokeDesktop('set_login_launch', { enabled: true })).resolves.toBeNull()
    await expect(invokeDesktop('set_login_launch', { enabled: false })).rejects.toBe('当前窗口无权执行该操作')
    await expect(invokeDesktop('hide_hub_window')).rejects.toBe('未知命令：hide_hub_window')
    expect(d.calls).toEqual([
      { name: 'set_login_launch', args: { enabled: true } },
      { name: 'set_login_launch', args: { enabled: false } },
      { name: 'hide_hub_window', args: {} },
    ])
  })

  it.each([
    { rejection: new Error('模型不存在'), message: '模型不存在' },
    { rejection: '  请提供模型 API Key  ', message: '请提供模型 API Key' },
    { rejection: '   ', message: '模型管理操作失败，请查看本机日志。' },
    { rejection: { code: 1 }, message: '模型管理操作失败，请查看本机日志。' },
  ])('a model command rejected with $rejection becomes an error "$message"', async ({ rejection, message }) => {
    installFakeDesktop({
      delete_private_model: () => {
        throw rejection
      },
    })
    const error = await invokeModelCommand('delete_private_model', { modelId: 'm1' }).catch((e: unknown) => e)
    expect(error).toBeInstanceOf(Error)
    expect((error as Error).message).toBe(message)
  })

  it('listens to framework events until unsubscribed', () => {
    const d = installFakeDesktop()
    const seen = vi.fn()
    const stop = listenEvent('hub-show-notice', seen)
    d.emit('hub-show-notice', { message: '完成', state: 'success' })
    stop()
    d.emit('hub-show-notice', { message: '再次', state: 'idle' })
    expect(seen.mock.calls).toEqual([[{ message: '完成', state: 'success' }]])
  })

  it.each([
    { value: { a: [1, 'x', null, true] }, ok: true },
    { value: null, ok: true },
    { value: { when: new Date(0) }, ok: false },
    { value: [undefined], ok: false },
    { value: { n: Number.NaN }, ok: false },
    { value: { f: () => 1 }, ok: false },
  ])('writes only plain JSON (%#)', async ({ value, ok }) => {
    const d = installFakeDesktop({ write_local_config_value: () => null })
    const r = writeLocalConfig('k', value)
    if (ok) await expect(r).resolves.toBeUndefined()
    else await expect(r).rejects.toThrow(NOT_PLAIN_JSON_TEXT)
    expect(d.calls).toHaveLength(ok ? 1 : 0)
  })
})
