// Masks credentials in what the DevTools panel shows and hands on (its detail, the cURL text and
// the fix task's text): values of credential headers, of secret-named JSON members whatever their
// type, of secret-named query parameters and form fields, and the password of an address. One
// module, so that every text the panel builds hides the same things.

const SECRET_MASK = '[已脱敏]'

// A header whose name holds one of these carries a credential.
const SECRET_HEADER_PARTS = ['cookie', 'authorization', 'key', 'token', 'secret', 'session', 'auth', 'password', 'signature']

// A member, parameter or field name is split into its words (camelCase, snake_case, kebab-case,
// dots, brackets); a name holding one of these words names a secret.
const SECRET_WORDS = new Set([
  'password', 'passwords', 'passwd', 'pass', 'passphrase', 'passcode', 'pwd',
  'pin', 'pincode', 'otp', 'totp', 'mfa',
  'auth', 'oauth', 'authorization', 'authentication', 'jwt',
  'token', 'tokens', 'secret', 'secrets', 'session', 'sessionid', 'sid',
  'key', 'keys', 'apikey', 'apikeys', 'accesskey', 'secretkey', 'privatekey',
  'credential', 'credentials', 'cookie', 'cookies', 'signature', 'csrf', 'xsrf',
])
// Glued words: "accesstoken", "clientsecret", "userpassword", "sessionkey".
const SECRET_WORD_ENDINGS = ['token', 'tokens', 'secret', 'password', 'passwd', 'apikey', 'accesskey', 'privatekey', 'secretkey', 'sessionid', 'credentials']
// Counts of language-model tokens are not secrets: "max_tokens", "prompt_tokens".
const TOKEN_COUNT_WORDS = new Set(['max', 'min', 'num', 'total', 'prompt', 'completion', 'input', 'output', 'cached', 'reasoning', 'used', 'remaining'])

function nameWords(name) {
  return String(name ?? '')
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((word) => word !== '')
}

function isSecretName(name) {
  const words = nameWords(name)
  if (words.length === 2 && words[1] === 'tokens' && TOKEN_COUNT_WORDS.has(words[0])) return false
  return words.some((word) => SECRET_WORDS.has(word) || SECRET_WORD_ENDINGS.some((ending) => word.length > ending.length && word.endsWith(ending)))
}

function isSecretHeader(name) {
  const lower = String(name ?? '').toLowerCase()
  return SECRET_HEADER_PARTS.some((part) => lower.includes(part))
}

function decodedName(raw, decode) {
  try {
    return decode(raw)
  } catch {
    return raw
  }
}

// name=value pairs in a query, a fragment, a form body or any text: the pair begins the text, a
// line, or follows ?, &, #, ; or a blank; the value ends at &, #, ;, a blank, a quote or a bracket.
const PAIR_PATTERN = /(^|[?&#;\s])([^=&?#;\s"'<>\\]+)=([^&#;\s"'<>\\]*)/g
// The password of an address: scheme://user:password@host.
const ADDRESS_PASSWORD_PATTERN = /(\b[a-z][a-z0-9+.-]*:\/\/[^/?#\s:@"'<>]*:)([^/?#\s@"'<>]+)(@)/gi

function maskPairs(text) {
  return text.replace(PAIR_PATTERN, (pair, before, name, value) => {
    const plain = decodedName(name, (raw) => decodeURIComponent(raw.replace(/\+/g, ' ')))
    return value !== '' && isSecretName(plain) ? `${before}${name}=${SECRET_MASK}` : pair
  })
}

function maskAddress(text) {
  return maskPairs(String(text ?? '').replace(ADDRESS_PASSWORD_PATTERN, `$1${SECRET_MASK}$3`))
}

// Where a JSON string that begins at `start` (its opening quote) ends: the index after its
// closing quote, or the text's end when it was cut.
function stringEnd(text, start) {
  let i = start + 1
  while (i < text.length) {
    const c = text[i]
    if (c === '\\') i += 2
    else if (c === '"') return i + 1
    else i += 1
  }
  return text.length
}

// Where the JSON value that begins at `start` ends: strings and nested objects and arrays whole
// (to the text's end when it was cut), anything else up to the next delimiter.
function valueEnd(text, start) {
  const first = text[start]
  if (first === '"') return stringEnd(text, start)
  if (first === '{' || first === '[') {
    let depth = 0
    let i = start
    while (i < text.length) {
      const c = text[i]
      if (c === '"') {
        i = stringEnd(text, i)
        continue
      }
      if (c === '{' || c === '[') depth += 1
      else if (c === '}' || c === ']') {
        depth -= 1
        if (depth === 0) return i + 1
      }
      i += 1
    }
    return text.length
  }
  let i = start
  while (i < text.length && !/[,}\]\s]/.test(text[i])) i += 1
  return i
}

// Every member "name": value whose (unescaped) name names a secret gets the mask as its value.
// The text need not parse: a body cut short, or JSON inside other text, is masked as far as it goes.
function maskJsonMembers(text) {
  let out = ''
  let i = 0
  while (i < text.length) {
    if (text[i] !== '"') {
      const next = text.indexOf('"', i)
      const stop = next < 0 ? text.length : next
      out += text.slice(i, stop)
      i = stop
      continue
    }
    const end = stringEnd(text, i)
    const raw = text.slice(i, end)
    out += raw
    i = end
    const colon = /^\s*:\s*/.exec(text.slice(i, i + 64))
    if (!colon || i + colon[0].length >= text.length) continue
    const name = decodedName(raw, (quoted) => JSON.parse(quoted))
    if (!isSecretName(name)) continue
    const valueStart = i + colon[0].length
    const after = valueEnd(text, valueStart)
    if (after === valueStart) continue
    out += `${colon[0]}"${SECRET_MASK}"`
    i = after
  }
  return out
}

// A body or any other text: JSON members first, then name=value pairs and addresses in what is left.
function maskText(text) {
  return maskAddress(maskJsonMembers(String(text ?? '')))
}

function maskHeaders(headers) {
  return (headers || []).map((header) =>
    isSecretHeader(header.name) ? { name: header.name, value: SECRET_MASK } : { name: header.name, value: maskText(header.value) },
  )
}
