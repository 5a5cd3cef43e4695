import { describe, expect, it } from 'vitest'
import { authLine, curlExample, errorCodesLine, exampleBase, pickContent, routeGroups, schemaRows, schemaType } from './openApi'

const DOC = {
  openapi: '3.1.0',
  servers: [{ url: 'http://127.0.0.1:18080/' }],
  tags: [{ name: 'models', description: '模型目录' }, { name: 'unused', description: '无接口' }, { name: 'health' }],
  paths: {
    '/v1/extra': { post: { tags: ['extra'], summary: '额外' } },
    '/health': { get: { tags: ['health'] }, options: { tags: ['health'], summary: '预检' }, put: { tags: ['health'] } },
    '/v1/models': { get: { tags: ['models'], summary: '模型列表' } },
    '/v1/none': { get: {} },
  },
  components: {
    schemas: {
      Item: { type: 'object', required: ['id'], additionalProperties: false, properties: { id: { type: 'string', minLength: 1, maxLength: 64, description: '标识' }, kind: { enum: ['asr', 'text'] }, list: { type: 'array', items: { $ref: '#/components/schemas/Item' } }, any: { type: 'array' }, either: { oneOf: [{ type: 'string' }, { type: 'null' }] }, fixed: { const: 'x', default: 'x' } } },
    },
  },
}

describe('the route list', () => {
  it('groups the routes in the order of the tags, then the unnamed tags, and skips empty tags and other methods', () => {
    const groups = routeGroups(DOC)
    expect(groups.map((g) => [g.tag, g.description, g.routes.map((r) => `${r.method} ${r.path} ${r.summary}`)])).toEqual([
      ['models', '模型目录', ['GET /v1/models 模型列表']],
      ['health', '', ['GET /health GET /health', 'OPTIONS /health 预检']],
      ['extra', '', ['POST /v1/extra 额外']],
      ['未分组', '', ['GET /v1/none GET /v1/none']],
    ])
  })
})

describe('the schema panel', () => {
  it('describes each field of a referenced object', () => {
    const { rows } = schemaRows(DOC, { $ref: '#/components/schemas/Item' })
    expect(rows).toEqual([
      { name: 'id', type: 'string', required: '是', rules: '标识；最小长度：1；最大长度：64' },
      { name: 'kind', type: 'unknown', required: '否', rules: '枚举：asr、text' },
      { name: 'list', type: 'array<Item>', required: '否', rules: '-' },
      { name: 'any', type: 'array<unknown>', required: '否', rules: '-' },
      { name: 'either', type: 'string | null', required: '否', rules: '-' },
      { name: 'fixed', type: 'unknown', required: '否', rules: '固定值：x；默认值：x' },
    ])
    expect(schemaType(DOC, undefined)).toBe('无')
    expect(schemaRows(DOC, { type: 'object', additionalProperties: false, properties: { a: { type: 'integer', minimum: 0, maximum: 9 } } }).rows[0]!.rules).toBe('最小值：0；最大值：9')
  })
})

describe('the route panels', () => {
  it.each([
    [{}, '鉴权：无需鉴权', '稳定错误码：无额外业务错误码'],
    [
      { security: [{ bearerAuth: [] }, { originGate: [] }], 'x-error-codes': { '401': [{ code: 'UNAUTHORIZED', retryable: false, action: '检查授权码' }], '429': [{ code: 'RATE_LIMITED', retryable: true, action: '按 Retry-After 重试' }] } },
      '鉴权：bearerAuth、originGate',
      '稳定错误码：401/UNAUTHORIZED（不可重试：检查授权码）；429/RATE_LIMITED（可重试：按 Retry-After 重试）',
    ],
  ])('reads %o', (op, auth, codes) => {
    expect(authLine(op)).toBe(auth)
    expect(errorCodesLine(op)).toBe(codes)
  })

  it('prefers application/json and shows any other media type as declared', () => {
    expect(pickContent({ 'text/plain': { schema: { type: 'string' } }, 'application/json': { schema: { type: 'object' } } })!.mediaType).toBe('application/json')
    expect(pickContent({ 'multipart/form-data': { schema: { type: 'object' } } })!.mediaType).toBe('multipart/form-data')
    expect(pickContent({})).toBeUndefined()
  })

  it('builds the examples against the remote address, else the first server', () => {
    expect(exampleBase('', DOC)).toBe('http://127.0.0.1:18080')
    expect(exampleBase('https://alice.tunnel.test/', DOC)).toBe('https://alice.tunnel.test')
    expect(exampleBase('', null)).toBe('http://127.0.0.1:18080')
    expect(curlExample('http://h', 'POST', '/v1/access-tokens', 'rid-1', { name: '官网后台', expiresAt: null }, true)).toBe(
      "curl -X POST 'http://h/v1/access-tokens' \\\n  -H 'Content-Type: application/json' \\\n  -H 'X-Request-ID: rid-1' \\\n  -H 'Authorization: Bearer <APP_ACCESS_TOKEN>' \\\n  -d '{\"name\":\"官网后台\",\"expiresAt\":null}'",
    )
  })
})
