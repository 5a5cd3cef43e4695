import { describe, expect, it } from 'vitest'
import { loadScript } from './load.js'

const panel = loadScript(['secretMask.js', 'networkPanel.js'])
const MASK = '[已脱敏]'
// Every secret value below holds this word, so that one search finds any that got through.
const LEAK = /S3CR/

describe('credential headers', () => {
  it.each([
    ['Cookie', true],
    ['Set-Cookie', true],
    ['Authorization', true],
    ['Proxy-Authorization', true],
    ['X-Access-Key', true],
    ['X-Api-Key', true],
    ['X-Auth-Token', true],
    ['X-CSRF-Token', true],
    ['X-Client-Secret', true],
    ['X-Session-Id', true],
    ['X-Amz-Signature', true],
    ['X-Password', true],
    ['WWW-Authenticate', true],
    ['Accept', false],
    ['Content-Type', false],
    ['X-Request-ID', false],
  ])('%s masked: %s', (name, masked) => {
    const [header] = panel.maskHeaders([{ name, value: 'S3CR-value' }])
    expect(header).toEqual({ name, value: masked ? MASK : 'S3CR-value' })
  })

  it('masks tokens in the address a plain header carries', () => {
    expect(panel.maskHeaders([{ name: 'Referer', value: 'https://a.example/cb?code=1&access_token=S3CR#x' }])).toEqual([
      { name: 'Referer', value: `https://a.example/cb?code=1&access_token=${MASK}#x` },
    ])
  })
})

describe('JSON members', () => {
  it.each([
    ['a plain string', '{"password":"S3CR"}', `{"password":"${MASK}"}`],
    ['a number', '{"pin":12345}', `{"pin":"${MASK}"}`],
    ['an object', '{"credentials":{"pin":"S3CR","user":"u"},"next":1}', `{"credentials":"${MASK}","next":1}`],
    ['an array', '{"apiKeys":["S3CR-1","S3CR-2"],"n":2}', `{"apiKeys":"${MASK}","n":2}`],
    ['nested members', '{"user":{"name":"u","otp":"S3CR"}}', `{"user":{"name":"u","otp":"${MASK}"}}`],
    ['an escaped name', '{"pass\\u0077ord":"S3CR","x":"\\u0074oken"}', `{"pass\\u0077ord":"${MASK}","x":"\\u0074oken"}`],
    ['a string holding quotes and braces', '{"secret":"S3CR\\"}{","after":true}', `{"secret":"${MASK}","after":true}`],
    ['spaces around the colon', '{ "jwt" :\n "S3CR" }', `{ "jwt" :\n "${MASK}" }`],
    ['a body cut inside the secret', '{"session":{"id":"S3CR', `{"session":"${MASK}"`],
    ['null and booleans too', '{"auth":null,"mfa":true}', `{"auth":"${MASK}","mfa":"${MASK}"}`],
  ])('%s', (_name, text, expected) => {
    expect(panel.maskText(text)).toBe(expected)
  })

  it.each([
    ['pass', true], ['pin', true], ['otp', true], ['auth', true], ['jwt', true], ['session', true], ['sessionId', true],
    ['access_token', true], ['refreshToken', true], ['idToken', true], ['clientSecret', true], ['private-key', true],
    ['apikey', true], ['API_KEY', true], ['user[password]', true], ['x-xsrf-token', true], ['signature', true],
    ['max_tokens', false], ['prompt_tokens', false], ['author', false], ['shipping', false], ['keyboard', false],
    ['monkey', false], ['passenger', false], ['name', false], ['sessions', false],
  ])('the name %s is a secret: %s', (name, secret) => {
    expect(panel.isSecretName(name)).toBe(secret)
  })
})

describe('query strings and form bodies', () => {
  it.each([
    ['a query', 'https://a.example/p?x=1&access_token=S3CR&y=2', `https://a.example/p?x=1&access_token=${MASK}&y=2`],
    ['the first parameter', 'https://a.example/?token=S3CR', `https://a.example/?token=${MASK}`],
    ['a fragment', 'https://a.example/cb#state=s&id_token=S3CR', `https://a.example/cb#state=s&id_token=${MASK}`],
    ['an encoded name', 'https://a.example/?api%5Fkey=S3CR', `https://a.example/?api%5Fkey=${MASK}`],
    ['the password of the address', 'https://me:S3CR@a.example/x', `https://me:${MASK}@a.example/x`],
    ['a form body', 'user=bob&password=S3CR&remember=1', `user=bob&password=${MASK}&remember=1`],
    ['a form body with brackets', 'login[user]=bob&login[pass]=S3CR', `login[user]=bob&login[pass]=${MASK}`],
    ['lines of name=value', 'mode=dev\nSESSION_SECRET=S3CR\n', `mode=dev\nSESSION_SECRET=${MASK}\n`],
    ['an address inside JSON', '{"next":"/cb?sid=S3CR"}', `{"next":"/cb?sid=${MASK}"}`],
    ['nothing secret', 'https://a.example/?q=cats&page=2', 'https://a.example/?q=cats&page=2'],
  ])('%s', (_name, text, expected) => {
    expect(panel.maskText(text)).toBe(expected)
  })
})

describe('what leaves the panel', () => {
  const entry = {
    startedDateTime: 't',
    time: 5,
    _resourceType: 'fetch',
    request: {
      method: 'POST',
      url: 'https://shop.example/api/login?access_token=S3CR-q&lang=zh',
      headers: [
        { name: 'Cookie', value: 'sid=S3CR-c' },
        { name: 'X-Access-Key', value: 'S3CR-h' },
        { name: 'Referer', value: 'https://shop.example/?session=S3CR-r' },
        { name: 'Accept', value: 'application/json' },
      ],
      postData: { text: '{"user":"u","credentials":{"pin":"S3CR-p"},"apiKeys":["S3CR-k"],"pass\\u0077ord":"S3CR-e"}' },
    },
    response: {
      status: 401,
      statusText: 'Unauthorized',
      headers: [{ name: 'Set-Cookie', value: 'sid=S3CR-s; HttpOnly' }, { name: 'Content-Type', value: 'application/json' }],
      content: { mimeType: 'application/json' },
    },
  }

  it('the cURL text holds no secret value', () => {
    const text = panel.buildCurlCommand(entry.request)
    expect(text).not.toMatch(LEAK)
    expect(text.split(' \\\n')).toEqual([
      `curl 'https://shop.example/api/login?access_token=${MASK}&lang=zh'`,
      "  -X 'POST'",
      `  -H 'Cookie: ${MASK}'`,
      `  -H 'X-Access-Key: ${MASK}'`,
      `  -H 'Referer: https://shop.example/?session=${MASK}'`,
      "  -H 'Accept: application/json'",
      `  --data-raw '{"user":"u","credentials":"${MASK}","apiKeys":"${MASK}","pass\\u0077ord":"${MASK}"}'`,
    ])
  })

  it('the fix text and its title hold no secret value', () => {
    const record = panel.makeRecord(entry)
    const text = panel.buildFixTaskPrompt(record, '{"error":"expired","refresh_token":"S3CR-b"}', '', 'https://shop.example/login?otp=S3CR-o')
    expect(text).not.toMatch(LEAK)
    expect(text).toContain(`页面地址：https://shop.example/login?otp=${MASK}\n请求地址：https://shop.example/api/login?access_token=${MASK}&lang=zh\n`)
    expect(text).toContain(`\`\`\`http\nSet-Cookie: ${MASK}\nContent-Type: application/json\n\`\`\``)
    expect(text).toContain(`{"error":"expired","refresh_token":"${MASK}"}`)
    expect(panel.fixTaskTitle(entry.request)).toBe(`fix：排查 POST /api/login?access_token=${MASK}&lang=zh`)
  })
})
