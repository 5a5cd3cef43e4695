// Answers are checked where they enter the page: a field of the wrong type is refused, never
// defaulted, so a view never renders a half-understood record.

export class DecodeError extends Error {
  constructor(readonly path: string) {
    super(`unexpected value at ${path}`)
    this.name = 'DecodeError'
  }
}

export type Decoder<T> = (value: unknown, path?: string) => T

export const text: Decoder<string> = (v, path = '$') => {
  if (typeof v !== 'string') throw new DecodeError(path)
  return v
}

export const bool: Decoder<boolean> = (v, path = '$') => {
  if (typeof v !== 'boolean') throw new DecodeError(path)
  return v
}

export const num: Decoder<number> = (v, path = '$') => {
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new DecodeError(path)
  return v
}

// Times travel as epoch-millisecond digits in some records and as numbers in others.
export const textOrNumber: Decoder<string | number> = (v, path = '$') => {
  if (typeof v === 'string') return v
  return num(v, path)
}

export const unknownValue: Decoder<unknown> = (v) => v

export function oneOf<const T extends readonly string[]>(values: T): Decoder<T[number]> {
  return (v, path = '$') => {
    if (typeof v !== 'string' || !values.includes(v)) throw new DecodeError(path)
    return v as T[number]
  }
}

export function optional<T>(inner: Decoder<T>): Decoder<T | undefined> {
  return (v, path = '$') => (v === undefined || v === null ? undefined : inner(v, path))
}

export function nullable<T>(inner: Decoder<T>): Decoder<T | null> {
  return (v, path = '$') => (v === null || v === undefined ? null : inner(v, path))
}

// For members a program may leave out or send as null: either is kept as it came, so a record
// reads the same after decoding as before.
export function maybe<T>(inner: Decoder<T>): Decoder<T | null | undefined> {
  return (v, path = '$') => (v === null || v === undefined ? v : inner(v, path))
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

export const anyObject: Decoder<Record<string, unknown>> = (v, path = '$') => {
  if (!isPlainObject(v)) throw new DecodeError(path)
  return v
}

export function listOf<T>(item: Decoder<T>): Decoder<T[]> {
  return (v, path = '$') => {
    if (!Array.isArray(v)) throw new DecodeError(path)
    return v.map((x, i) => item(x, `${path}[${i}]`))
  }
}

type Fields<T> = { [K in keyof T]: Decoder<T[K]> }

// Known fields are checked; members the page does not read are kept as the service sent them. A
// member that an optional field reads as absent (left out, or sent as null) is kept as it came, so
// a decoded record holds the same members as the answer.
export function record<T extends object>(fields: Fields<T>): Decoder<T> {
  return (v, path = '$') => {
    const obj = anyObject(v, path)
    const out: Record<string, unknown> = { ...obj }
    for (const key of Object.keys(fields) as (keyof T & string)[]) {
      const value = fields[key](obj[key], `${path}.${key}`)
      if (value !== undefined) out[key] = value
    }
    return out as T
  }
}

// Runs a decoder as a test: the typed value, or undefined when the value does not fit.
export function tryDecode<T>(decoder: Decoder<T>, value: unknown): T | undefined {
  try {
    return decoder(value)
  } catch (e) {
    if (e instanceof DecodeError) return undefined
    throw e
  }
}
