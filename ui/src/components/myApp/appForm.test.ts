import { describe, expect, it } from 'vitest'
import { emptyForm, saveValue, validateAppForm, type AppFormValue } from './appForm'

const form = (over: Partial<AppFormValue>): AppFormValue => ({ ...emptyForm(), name: '站点', port: '18123', zipDataUrl: 'data:application/zip;base64,AA', ...over })

describe('the app form', () => {
  it.each<[string, Partial<AppFormValue>, string | undefined, string]>([
    ['a valid new local app', {}, undefined, ''],
    ['a blank name', { name: '   ' }, undefined, '请填写应用名称。'],
    ['a name of 81 characters', { name: 'x'.repeat(81) }, undefined, '应用名称最多 80 个字符。'],
    ['port 80', { port: '80' }, undefined, '请填写合法端口。'],
    ['an empty port', { port: '' }, undefined, '请填写合法端口。'],
    ['a fractional port', { port: '18123.5' }, undefined, '请填写合法端口。'],
    ['port 65536', { port: '65536' }, undefined, '请填写合法端口。'],
    ['a subdomain of 64', { publicSubdomain: 'a'.repeat(64) }, undefined, '公网二级域名前缀最多 63 个字符。'],
    ['a subdomain ending in a dash', { publicSubdomain: 'demo-' }, undefined, '公网二级域名仅支持小写字母、数字和短横线，且不能以短横线开头或结尾。'],
    ['an upper-case subdomain', { publicSubdomain: 'Demo-1' }, undefined, ''],
    ['a new app without zip', { zipDataUrl: '' }, undefined, '请上传静态页面 zip 包。'],
    ['an edited local app without zip', { id: 'a', zipDataUrl: '' }, 'local', ''],
    ['a remote app turned local without zip', { id: 'a', zipDataUrl: '' }, 'remote', '从远程 URL 改为本地托管时需要上传 zip 包。'],
    ['a remote ftp url', { accessType: 'remote', remoteUrl: 'ftp://x' }, undefined, '请输入 http 或 https 网址。'],
    ['a remote url with a space', { accessType: 'remote', remoteUrl: 'https://a b' }, undefined, '请输入 http 或 https 网址。'],
    ['a remote upper-case url', { accessType: 'remote', remoteUrl: ' HTTPS://x.dev ' }, undefined, ''],
  ])('%s', (_, over, previous, text) => {
    expect(validateAppForm(form(over), previous)).toBe(text)
  })

  it('sends the port only for local apps, the subdomain in lower case, and no zip when none was chosen', () => {
    expect(saveValue(form({ id: 'a', name: ' 站点 ', publicSubdomain: ' Demo ', zipDataUrl: '' }))).toEqual({
      id: 'a', name: '站点', logoDataUrl: '', accessType: 'local', port: 18123, remoteUrl: undefined, publicSubdomain: 'demo', zipDataUrl: undefined,
    })
    expect(saveValue(form({ accessType: 'remote', remoteUrl: ' https://x.dev ', zipDataUrl: '' }))).toMatchObject({ port: undefined, remoteUrl: 'https://x.dev', publicSubdomain: undefined })
    // Emptying the subdomain of an edited local app sends null, which unpublishes it; a new app
    // without one sends nothing.
    expect(saveValue(form({ id: 'a', publicSubdomain: '  ', zipDataUrl: '' })).publicSubdomain).toBeNull()
    expect(JSON.stringify(saveValue(form({ id: 'a', publicSubdomain: '' })))).toContain('"publicSubdomain":null')
    expect(saveValue(form({ publicSubdomain: '' })).publicSubdomain).toBeUndefined()
    expect(saveValue(form({ id: 'a', accessType: 'remote', remoteUrl: 'https://x.dev' })).publicSubdomain).toBeUndefined()
  })
})
