// The my-app form's checks and the body it sends; the first failing rule is the one shown.

import type { MyAppSaveValue } from '../../stores/myApp'

export interface AppFormValue {
  id: string
  name: string
  logoDataUrl: string
  accessType: 'local' | 'remote'
  port: string
  remoteUrl: string
  publicSubdomain: string
  zipDataUrl: string
  zipFileName: string
}

export const NAME_MAX = 80
export const SUBDOMAIN_MAX = 63
export const LOGO_MAX_CHARS = 400_000
export const ZIP_MAX_CHARS = 12_000_000
const SUBDOMAIN = /^(?:[a-z0-9]|[a-z0-9][a-z0-9-]{0,61}[a-z0-9])$/
const HTTP_URL = /^https?:\/\/\S+$/i

export const emptyForm = (): AppFormValue => ({
  id: '',
  name: '',
  logoDataUrl: '',
  accessType: 'local',
  port: '',
  remoteUrl: '',
  publicSubdomain: '',
  zipDataUrl: '',
  zipFileName: '',
})

// previousAccessType: the access type of the edited app, none for a new one.
export function validateAppForm(v: AppFormValue, previousAccessType?: string): string {
  const name = v.name.trim()
  if (name === '') return '请填写应用名称。'
  if (name.length > NAME_MAX) return '应用名称最多 80 个字符。'
  if (v.accessType === 'local') {
    const port = v.port.trim() === '' ? Number.NaN : Number(v.port)
    if (!Number.isInteger(port) || port < 1024 || port > 65535) return '请填写合法端口。'
    const sub = v.publicSubdomain.trim()
    if (sub.length > SUBDOMAIN_MAX) return '公网二级域名前缀最多 63 个字符。'
    if (sub !== '' && !SUBDOMAIN.test(sub.toLowerCase())) return '公网二级域名仅支持小写字母、数字和短横线，且不能以短横线开头或结尾。'
    if (!v.id && !v.zipDataUrl) return '请上传静态页面 zip 包。'
    if (v.id && previousAccessType === 'remote' && !v.zipDataUrl) return '从远程 URL 改为本地托管时需要上传 zip 包。'
    return ''
  }
  if (!HTTP_URL.test(v.remoteUrl.trim())) return '请输入 http 或 https 网址。'
  return ''
}

export function saveValue(v: AppFormValue): MyAppSaveValue {
  const local = v.accessType === 'local'
  const sub = v.publicSubdomain.trim().toLowerCase()
  return {
    id: v.id || undefined,
    name: v.name.trim(),
    logoDataUrl: v.logoDataUrl,
    accessType: v.accessType,
    port: local ? Number(v.port) : undefined,
    remoteUrl: local ? undefined : v.remoteUrl.trim(),
    // An edited local app with the field emptied is unpublished: a member left out would keep it.
    publicSubdomain: local && sub !== '' ? sub : local && v.id ? null : undefined,
    zipDataUrl: v.zipDataUrl || undefined,
  }
}
