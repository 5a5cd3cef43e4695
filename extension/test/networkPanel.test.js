import { describe, expect, it } from 'vitest'
import { loadScript } from './load.js'

// Without developer tools the page wires nothing; its functions are what the panel uses.
const panel = loadScript(['secretMask.js', 'networkPanel.js'])

const entry = (over = {}) => ({
  startedDateTime: '2026-01-01T00:00:00.000Z',
  time: 12.6,
  _resourceType: 'fetch',
  request: { method: 'POST', url: 'https://shop.example/api/cart?id=3', headers: [], postData: { text: '{"q":1}' }, ...(over.request ?? {}) },
  response: {
    status: 500,
    statusText: 'Internal Server Error',
    headers: [{ name: 'Content-Type', value: 'application/json' }],
    content: { mimeType: 'application/json' },
    ...(over.response ?? {}),
  },
  ...Object.fromEntries(Object.entries(over).filter(([k]) => k !== 'request' && k !== 'response')),
})

describe('cURL text', () => {
  it.each([
    [
      'quotes a single quote and drops the transport headers',
      { method: 'POST', url: "https://a.example/x?q='1'", headers: [{ name: 'X-Note', value: "it's" }, { name: 'Host', value: 'a' }, { name: 'content-length', value: '3' }, { name: 'Connection', value: 'k' }, { name: 'COOKIE2', value: 'c' }, { name: '', value: 'v' }], postData: { text: "a'b" } },
      "curl 'https://a.example/x?q='\\''1'\\''' \\\n  -X 'POST' \\\n  -H 'X-Note: it'\\''s' \\\n  --data-raw 'a'\\''b'",
    ],
    [
      'a GET with post text has no body line',
      { method: 'GET', url: 'https://a.example/', headers: [], postData: { text: 'ignored' } },
      "curl 'https://a.example/' \\\n  -X 'GET'",
    ],
    [
      'no method means GET',
      { url: 'https://a.example/', postData: { text: 'x' } },
      "curl 'https://a.example/' \\\n  -X 'GET'",
    ],
  ])('%s', (_name, request, expected) => {
    expect(panel.buildCurlCommand(request)).toBe(expected)
  })

  it('replaces credentials before the text leaves the panel', () => {
    const text = panel.buildCurlCommand({
      method: 'POST',
      url: 'https://a.example/',
      headers: [
        { name: 'Cookie', value: 'sid=1' },
        { name: 'Authorization', value: 'Bearer abc' },
        { name: 'Proxy-Authorization', value: 'Basic x' },
        { name: 'X-Api-Key', value: 'k' },
        { name: 'Accept', value: 'text/html' },
      ],
      postData: { text: '{"user":"u","password":"p\\"w","nested":{"accessToken":"t","max_tokens":5}}' },
    })
    expect(text).toBe(
      [
        "curl 'https://a.example/'",
        "  -X 'POST'",
        "  -H 'Cookie: [已脱敏]'",
        "  -H 'Authorization: [已脱敏]'",
        "  -H 'Proxy-Authorization: [已脱敏]'",
        "  -H 'X-Api-Key: [已脱敏]'",
        "  -H 'Accept: text/html'",
        `  --data-raw '{"user":"u","password":"[已脱敏]","nested":{"accessToken":"[已脱敏]","max_tokens":5}}'`,
      ].join(' \\\n'),
    )
  })
})

describe('captured requests', () => {
  it('keeps one record per request, newest first, at most 300', () => {
    const records = []
    expect(panel.addRecord(records, entry())).toBe(true)
    expect(panel.addRecord(records, entry())).toBe(false)
    expect(panel.addRecord(records, { request: {} })).toBe(false)
    for (let i = 1; i <= 300; i += 1) panel.addRecord(records, entry({ startedDateTime: `t${i}` }))
    expect(records).toHaveLength(300)
    expect(records[0].key).toBe('t300|POST|https://shop.example/api/cart?id=3')
    expect(records.at(-1).key).toBe('t1|POST|https://shop.example/api/cart?id=3')
  })

  it.each([
    ['all types, no filter', '', '', 3],
    ['by type', 'xhr', '', 1],
    ['by status text', '', ' 404 ', 1],
    ['by method, any case', '', 'get', 2],
    ['nothing matches', 'fetch', 'zzz', 0],
  ])('filter %s', (_name, type, filter, count) => {
    const records = []
    panel.addRecord(records, entry({ startedDateTime: 'a' }))
    panel.addRecord(records, entry({ startedDateTime: 'b', _resourceType: 'xhr', request: { method: 'GET', url: 'https://a/1', headers: [] }, response: { status: 404, headers: [] } }))
    panel.addRecord(records, entry({ startedDateTime: 'c', _resourceType: undefined, request: { method: 'GET', url: 'https://a/2', headers: [] }, response: { status: 200, headers: [], content: { mimeType: 'text/html' } } }))
    expect(panel.visibleRecords(records, type, filter)).toHaveLength(count)
    expect(panel.distinctTypes(records)).toEqual(['fetch', 'text/html', 'xhr'])
  })
})

describe('fix task text', () => {
  it('carries the page, the request, the cURL, the headers and the response', () => {
    const record = { ...panel.makeRecord(entry()) }
    const text = panel.buildFixTaskPrompt(record, '{"ok":false,"token":"s"}', 'base64', 'https://shop.example/cart')
    expect(text).toBe(
      [
        '这是 shop.example 域名网页中请求的 HTTP 请求。',
        '',
        '页面地址：https://shop.example/cart',
        '请求地址：https://shop.example/api/cart?id=3',
        '请求方法：POST',
        '响应状态：500 Internal Server Error',
        '请求类型：fetch',
        '响应类型：application/json',
        '耗时：13 ms',
        '',
        'curl 如下',
        '',
        '```bash',
        "curl 'https://shop.example/api/cart?id=3' \\\n  -X 'POST' \\\n  --data-raw '{\"q\":1}'",
        '```',
        '',
        '响应头如下',
        '',
        '```http',
        'Content-Type: application/json',
        '```',
        '',
        '响应如下（encoding: base64）',
        '',
        '```text',
        '{"ok":false,"token":"[已脱敏]"}',
        '```',
        '',
        '帮我解决这个问题。',
        '',
      ].join('\n'),
    )
  })

  it.each([
    ['page host', 'https://page.example/x', 'https://shop.example/a', 'page.example'],
    ['unknown page: the request host', '未知', 'https://shop.example/a', 'shop.example'],
    ['unparsable page, unparsable request', `not a url ${'z'.repeat(100)}`, 'relative/a', `not a url ${'z'.repeat(70)}`],
    ['unknown page, unparsable request', '未知', 'relative/a', '当前'],
  ])('host from the %s', (_name, page, url, host) => {
    const text = panel.buildFixTaskPrompt(panel.makeRecord(entry({ request: { url } })), '', '', page)
    expect(text.split('\n')[0]).toBe(`这是 ${host} 域名网页中请求的 HTTP 请求。`)
    expect(text).toContain('响应如下\n\n```text\n[DevTools 未返回响应体，可能是缓存、跨域、重定向、预检或二进制内容]\n```')
  })

  it('cuts long texts and says how long they were', () => {
    const body = 'x'.repeat(20000)
    expect(panel.truncateText(body, 18000, '响应体')).toBe(`${'x'.repeat(18000)}\n\n[响应体 已截断，原始长度 20000 字符]`)
    const long = entry({ request: { postData: { text: 'y'.repeat(60000) } }, response: { headers: [{ name: 'X-Trace', value: 'h'.repeat(30000) }] } })
    const text = panel.buildFixTaskPrompt(panel.makeRecord(long), body, '', '未知')
    expect(text).toContain('[请求体 已截断，原始长度 60000 字符]')
    expect(text).toMatch(/\n\n\[任务内容 已截断，原始长度 \d+ 字符\]$/)
    expect(text.startsWith('这是 shop.example')).toBe(true)
  })

  it('titles the task after the method and path', () => {
    expect(panel.fixTaskTitle({ method: 'DELETE', url: 'https://a.example/items/1?force=1' })).toBe('fix：排查 DELETE /items/1?force=1')
    expect(panel.fixTaskTitle({ url: 'relative/' + 'p'.repeat(300) })).toBe(`fix：排查 GET relative/${'p'.repeat(111)}`)
  })
})
