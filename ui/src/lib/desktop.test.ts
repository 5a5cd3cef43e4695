import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeDesktop } from '../testing/fakeDesktop'
import { MalformedReply, invokeDesktop, invokeModelCommand, isDesktopMode, listenEvent } from './desktop'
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

  // A reply that does not fit is refused with a value that is not an Error, as a refusal of the
  // desktop is, so that a view shows its own wording; a model command keeps its generic text.
  it.each([
    { command: 'get_login_launch', reply: 'yes' },
    { command: 'get_public_api_tunnel_status', reply: { enabled: true } },
    { command: 'list_installed_applications', reply: [{ name: 'Notes' }] },
    { command: 'read_local_config_snapshot', reply: null },
    { command: 'get_runtime_diagnostics', reply: { shortcutRegistrationReady: true } },
  ] as const)('refuses a $command reply that does not fit', async ({ command, reply }) => {
    installFakeDesktop({ [command]: () => reply })
    const error = await invokeDesktop(command).catch((e: unknown) => e)
    expect(error).toBeInstanceOf(MalformedReply)
    expect(error).not.toBeInstanceOf(Error)
  })

  it('settles a command whose reply the page does not read, whatever came', async () => {
    installFakeDesktop({ hide_result_window: () => undefined, set_dock_visible: () => ({ done: true }) })
    await expect(invokeDesktop('hide_result_window')).resolves.toBeNull()
    await expect(invokeDesktop('set_dock_visible', { visible: false })).resolves.toBeNull()
  })

  it('a model command whose list is not one fails with the list text', async () => {
    installFakeDesktop({ list_private_models: () => ({}) })
    await expect(invokeModelCommand('list_private_models')).rejects.toThrow('本机私有模型格式无效。')
  })

  it('drops an event whose payload does not fit, and delivers one that has no payload', () => {
    const d = installFakeDesktop()
    const approvals = vi.fn()
    const nudges = vi.fn()
    const stops = [listenEvent('public-api-access-token-requested', approvals), listenEvent('floating-voice-nudge', nudges)]
    for (const bad of [null, 'r1', { requestId: 1, name: 'x' }, { requestId: 'r1', name: 'x', expiresAt: 1 }]) d.emit('public-api-access-token-requested', bad)
    d.emit('public-api-access-token-requested', { requestId: 'r2', name: '插件', expiresAt: null, origin: 'chrome-extension://abcdef' })
    d.emit('floating-voice-nudge', undefined)
    for (const stop of stops) stop()
    expect(approvals.mock.calls).toEqual([[{ requestId: 'r2', name: '插件', expiresAt: null, origin: 'chrome-extension://abcdef' }]])
    expect(nudges).toHaveBeenCalledTimes(1)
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
