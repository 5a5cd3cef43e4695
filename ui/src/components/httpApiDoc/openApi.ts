import { isPlainObject } from '../../lib/decode'
import { asText } from '../../lib/lenient'

type Obj = Record<string, unknown>
const obj = (v: unknown): Obj => (isPlainObject(v) ? v : {})

export interface RouteItem {
  key: string
  method: string
  path: string
  tag: string
  summary: string
  description: string
  operation: Obj
}

export interface RouteGroup {
  tag: string
  description: string
  routes: RouteItem[]
}

const METHODS = ['get', 'post', 'options'] as const

export function routeGroups(doc: Obj): RouteGroup[] {
  const routes: RouteItem[] = []
  for (const [path, item] of Object.entries(obj(doc.paths))) {
    for (const method of METHODS) {
      const op = obj(obj(item)[method])
      if (!isPlainObject(obj(item)[method])) continue
      const tags = Array.isArray(op.tags) ? op.tags.filter((t): t is string => typeof t === 'string') : []
      routes.push({
        key: `${method} ${path}`,
        method: method.toUpperCase(),
        path,
        tag: tags[0] ?? '未分组',
        summary: asText(op.summary) || `${method.toUpperCase()} ${path}`,
        description: asText(op.description),
        operation: op,
      })
    }
  }
  const declared = (Array.isArray(doc.tags) ? doc.tags : []).map(obj).map((t) => ({ tag: asText(t.name), description: asText(t.description) }))
  const groups: RouteGroup[] = []
  for (const d of declared) {
    const own = routes.filter((r) => r.tag === d.tag)
    if (own.length > 0) groups.push({ ...d, routes: own })
  }
  for (const r of routes) {
    if (groups.some((g) => g.tag === r.tag)) continue
    groups.push({ tag: r.tag, description: '', routes: routes.filter((x) => x.tag === r.tag) })
  }
  return groups
}

export function resolveRef(doc: Obj, value: unknown, section: 'schemas' | 'responses'): Obj {
  const v = obj(value)
  const ref = asText(v.$ref)
  const prefix = `#/components/${section}/`
  if (ref.startsWith(prefix)) return obj(obj(obj(doc.components)[section])[ref.slice(prefix.length)])
  return v
}

export function schemaType(doc: Obj, schema: unknown): string {
  if (schema === undefined || schema === null) return '无'
  const s = obj(schema)
  const ref = asText(s.$ref)
  if (ref.startsWith('#/components/schemas/')) return ref.slice('#/components/schemas/'.length)
  for (const k of ['oneOf', 'anyOf'] as const) {
    if (Array.isArray(s[k])) return (s[k] as unknown[]).map((m) => schemaType(doc, m)).join(' | ')
  }
  if (s.type === 'array') return `array<${s.items === undefined ? 'unknown' : schemaType(doc, s.items)}>`
  if (typeof s.type === 'string') return s.type
  const resolved = resolveRef(doc, s, 'schemas')
  return typeof resolved.type === 'string' ? resolved.type : 'unknown'
}

const shown = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v))

export function schemaRules(doc: Obj, schema: unknown): string {
  const s = resolveRef(doc, schema, 'schemas')
  const rules: string[] = []
  if (asText(s.description)) rules.push(asText(s.description))
  if (Array.isArray(s.enum)) rules.push(`枚举：${s.enum.map(shown).join('、')}`)
  const labelled: [string, string][] = [
    ['const', '固定值：'], ['minLength', '最小长度：'], ['maxLength', '最大长度：'], ['minItems', '最少项数：'], ['maxItems', '最多项数：'],
    ['minimum', '最小值：'], ['maximum', '最大值：'], ['default', '默认值：'], ['pattern', '正则：'],
  ]
  for (const [k, label] of labelled) if (s[k] !== undefined) rules.push(`${label}${shown(s[k])}`)
  if (s.additionalProperties === false) rules.push('不允许额外字段')
  return rules.length > 0 ? rules.join('；') : '-'
}

export interface SchemaRow {
  name: string
  type: string
  required: string
  rules: string
}

export function schemaRows(doc: Obj, schema: unknown): { resolved: Obj; rows: SchemaRow[] } {
  const resolved = resolveRef(doc, schema, 'schemas')
  const props = obj(resolved.properties)
  const required = Array.isArray(resolved.required) ? resolved.required : []
  return {
    resolved,
    rows: Object.entries(props).map(([name, p]) => ({ name, type: schemaType(doc, p), required: required.includes(name) ? '是' : '否', rules: schemaRules(doc, p) })),
  }
}

export function authLine(op: Obj): string {
  const names = (Array.isArray(op.security) ? op.security : []).flatMap((s) => Object.keys(obj(s)))
  return `鉴权：${names.length > 0 ? names.join('、') : '无需鉴权'}`
}

export function errorCodesLine(op: Obj): string {
  const entries = Object.entries(obj(op['x-error-codes'])).flatMap(([status, list]) =>
    (Array.isArray(list) ? list : []).map(obj).map((e) => `${status}/${asText(e.code)}（${e.retryable === true ? '可重试' : '不可重试'}：${asText(e.action)}）`),
  )
  return `稳定错误码：${entries.length > 0 ? entries.join('；') : '无额外业务错误码'}`
}

// application/json is preferred; any other media type is shown as declared.
export function pickContent(content: unknown): { mediaType: string; value: Obj } | undefined {
  const c = obj(content)
  const mediaType = 'application/json' in c ? 'application/json' : Object.keys(c)[0]
  return mediaType === undefined ? undefined : { mediaType, value: obj(c[mediaType]) }
}

export function contentExample(value: Obj): string {
  if (value.example !== undefined) return JSON.stringify(value.example, null, 2)
  const first = Object.values(obj(value.examples))[0]
  return first === undefined ? '' : JSON.stringify(obj(first).value ?? first, null, 2)
}

export const ACCESS_TOKEN_PLACEHOLDER = '<APP_ACCESS_TOKEN>'

export function curlExample(base: string, method: string, path: string, requestId: string, body: unknown, bearer: boolean): string {
  const lines = [`curl -X ${method} '${base}${path}'`, `  -H 'Content-Type: application/json'`, `  -H 'X-Request-ID: ${requestId}'`]
  if (bearer) lines.push(`  -H 'Authorization: Bearer ${ACCESS_TOKEN_PLACEHOLDER}'`)
  if (body !== undefined) lines.push(`  -d '${JSON.stringify(body)}'`)
  return lines.join(' \\\n')
}

export function exampleBase(remoteUrl: string, doc: Obj | null): string {
  if (remoteUrl !== '') return remoteUrl.replace(/\/+$/, '')
  const first = Array.isArray(doc?.servers) ? asText(obj(doc.servers[0]).url) : ''
  return (first || 'http://127.0.0.1:18080').replace(/\/+$/, '')
}
