// Turns a Codex thread's message list into what the chat draws: groups per turn, Markdown-like
// blocks, inline segments and short Chinese labels for tool calls. Pure: the same messages and the
// same expanded set always give the same result, so the viewer recomputes it freely.

import { asText } from '../../lib/lenient'
import type { CodexThreadMessage } from '../../lib/api/codex'
import { API_BASE_URL, localImagePreviewPath } from '../../lib/publicApi'

export type { CodexThreadMessage } from '../../lib/api/codex'

export type StatusClass = 'success' | 'danger' | 'neutral'
export type ProcessIcon = 'file' | 'command' | 'edit' | 'browser' | 'tool'

export interface InlineSegment {
  type: 'text' | 'image' | 'link' | 'code' | 'strong'
  content: string
  href: string
  title: string
  previewSrc: string
}

export interface ProcessItem {
  title: string
  content: string
  statusText: string
  statusClass: StatusClass
  icon: ProcessIcon
}

export type MessageBlock =
  | { type: 'paragraph'; segments: InlineSegment[] }
  | { type: 'heading'; content: string }
  | { type: 'quote'; content: string }
  | { type: 'list'; items: InlineSegment[][] }
  | { type: 'code'; language: string; content: string }
  | { type: 'image'; alt: string; href: string; title: string; previewSrc: string }
  | { type: 'tool'; title: string; statusText: string; statusClass: StatusClass; content: string }
  | { type: 'processGroup'; title: string; items: ProcessItem[] }

export interface MessageGroup {
  source: CodexThreadMessage
  sourceKey: string
  blocks: MessageBlock[]
  isLong: boolean
  longMessageOrders: number[]
  timeText: string
}

export interface RenderOptions {
  // Where a picture named by a local path is fetched from.
  localImageSrc?: (path: string) => string
}

export const LONG_CONTENT_CHARS = 20_000
export const LONG_CONTENT_LINES = 300
export const FOLDED_LINES = 120
export const FOLDED_CHARS = 12_000
export const FOLDED_NOTE = '内容较长，已折叠。'
export const COPY_MARK_MS = 1_600

const FOLDABLE_KINDS = new Set(['assistant', 'commentary', 'finalAnswer'])
const PROCESS_KINDS = new Set(['reasoning', 'toolCall', 'toolResult', 'status'])

const cut = (s: string, n: number) => (s.length > n ? `${s.slice(0, n)}...` : s)
const squeeze = (s: string) => s.trim().replace(/\s+/g, ' ')

export const defaultLocalImageSrc = (path: string) => `${API_BASE_URL}${localImagePreviewPath(path)}`

// ---------------------------------------------------------------- times

export function parseMessageTime(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) && value > 0 ? value : 0
  const s = asText(value).trim()
  if (s === '') return 0
  if (/^\d+$/.test(s)) return Number(s)
  const t = Date.parse(s)
  return Number.isNaN(t) ? 0 : t
}

export function durationText(seconds: number): string {
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  const r = seconds % 60
  if (h > 0) return `${h}小时 ${m}分钟 ${r}秒`
  if (m > 0) return `${m}分钟 ${r}秒`
  return `${r}秒`
}

const groupTimeFormat = new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })

export function groupTimeText(value: unknown): string {
  const t = parseMessageTime(value)
  return t > 0 ? groupTimeFormat.format(new Date(t)) : ''
}

// ---------------------------------------------------------------- folding

export function isLongContent(content: string): boolean {
  return content.length > LONG_CONTENT_CHARS || content.split('\n').length > LONG_CONTENT_LINES
}

export function isLongMessage(m: CodexThreadMessage): boolean {
  return FOLDABLE_KINDS.has(m.kind) && isLongContent(asText(m.content))
}

export function displayedContent(m: CodexThreadMessage, expanded: ReadonlySet<number>): string {
  const content = asText(m.content)
  if (!isLongMessage(m) || expanded.has(m.messageOrder)) return content
  return `${content.split('\n').slice(0, FOLDED_LINES).join('\n').slice(0, FOLDED_CHARS)}\n\n${FOLDED_NOTE}`
}

// ---------------------------------------------------------------- labels

export function statusText(status: unknown): string {
  const s = asText(status)
  if (s === '') return ''
  if (s === 'running') return '运行中'
  if (s === 'completed') return '完成'
  if (s === 'failed') return '失败'
  return cut(s, 12)
}

export function statusClass(status: unknown): StatusClass {
  if (status === 'completed') return 'success'
  if (status === 'failed') return 'danger'
  return 'neutral'
}

function jsonMember(content: string, member: string): string {
  try {
    const parsed: unknown = JSON.parse(content)
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) return asText((parsed as Record<string, unknown>)[member])
  } catch {
    // not JSON: the caller falls back to the raw content
  }
  return ''
}

function isJsonObjectWith(content: string, member: string): boolean {
  try {
    const parsed: unknown = JSON.parse(content)
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) && typeof (parsed as Record<string, unknown>)[member] === 'string'
  } catch {
    return false
  }
}

export function commandLabel(content: string): string {
  const command = (isJsonObjectWith(content, 'cmd') ? jsonMember(content, 'cmd') : content).trim()
  if (command.includes('browser-client.mjs')) return '连接本地页面浏览器'
  if (/^(sed|rg|tail|head|nl)\s/.test(command) || /^git\s+(diff|status|show)\b/.test(command)) return '读取项目上下文'
  if (command.startsWith('npm run lint')) return '运行前端检查'
  if (command.startsWith('cargo check')) return '运行 Rust 检查'
  if (command.startsWith('cargo fmt')) return '检查 Rust 格式'
  if (command.startsWith('python3 -m py_compile')) return '检查 Python 语法'
  if (command !== '') return `运行命令：${command.slice(0, 48)}`
  return '运行命令'
}

export function scriptLabel(content: string): string {
  const title = jsonMember(content, 'title')
  if (title !== '') return title.slice(0, 48)
  const code = jsonMember(content, 'code')
  if (code.includes('setupBrowserRuntime') || code.includes('getForUrl')) return '连接本地页面浏览器'
  if (code.includes('screenshot')) return '保存页面截图'
  if (code.includes('domSnapshot') || code.includes('evaluate')) return '读取页面状态'
  return '运行本地脚本'
}

export function resultLabel(content: string): string {
  if (content.includes('Success. Updated the following files:')) return '已编辑'
  if (content.includes('上下文已压缩') || content.includes('context compact')) return '上下文已压缩'
  if (content.includes('Found ') && content.includes(' tools')) return '工具查找结果'
  if (content.includes('Selected Browser')) return '浏览器已连接'
  if (content.includes('Exit code:') || content.includes('Wall time:')) return '命令结果'
  return '工具结果'
}

export function toolLabel(m: CodexThreadMessage): string {
  const title = asText(m.title)
  const content = asText(m.content)
  if (title === '') return m.kind === 'toolCall' ? '工具调用' : '工具结果'
  switch (title) {
    case 'exec_command':
      return commandLabel(content)
    case 'apply_patch':
      return content.includes('Success.') ? '已编辑' : '编辑文件'
    case 'tool_search':
    case 'tool_search_tool':
    case 'tool_search 结果':
      return '工具查找结果'
    case 'mcp__node_repl__js':
    case 'node_repl.js':
    case 'js':
      return scriptLabel(content)
    case '工具结果':
      return resultLabel(content)
    default:
      return title
  }
}

export function processIcon(title: string, kind: string): ProcessIcon {
  const lower = title.toLowerCase()
  if (['读取', '文件', '上下文'].some((w) => title.includes(w))) return 'file'
  if (['命令', '检查'].some((w) => title.includes(w)) || ['lint', 'cargo', 'npm', 'python'].some((w) => lower.includes(w))) return 'command'
  if (title.includes('编辑') || lower.includes('patch')) return 'edit'
  if (['浏览器', '页面', '截图'].some((w) => title.includes(w))) return 'browser'
  if (kind === 'toolResult' && title.includes('结果')) return 'command'
  return 'tool'
}

// ---------------------------------------------------------------- inline segments

const REMOTE_TARGET = /^(https?:\/\/|data:image\/|blob:|asset:)/i
const DRIVE_PATH = /^[a-zA-Z]:[\\/]/
const IMAGE_PATH = /\.(png|jpe?g|webp|gif|bmp|svg)$/i

export const isAcceptedTarget = (target: string) => REMOTE_TARGET.test(target) || target.startsWith('/') || DRIVE_PATH.test(target)

export function previewSource(target: string, options: RenderOptions = {}): string {
  if (REMOTE_TARGET.test(target)) return target
  const path = target.split(/[?#]/, 1)[0] ?? ''
  if (IMAGE_PATH.test(path)) return (options.localImageSrc ?? defaultLocalImageSrc)(path)
  return ''
}

export type LinkKind = 'external' | 'localFile' | 'inert'

export function linkKind(href: string): LinkKind {
  if (/^https?:\/\//i.test(href)) return 'external'
  if ((href.startsWith('/') && !/^\/(v1|asset|assets)\//.test(href)) || DRIVE_PATH.test(href)) return 'localFile'
  return 'inert'
}

const abbreviate = (target: string) => (target.length > 48 ? `${target.slice(0, 24)}...${target.slice(-18)}` : target)

export function shortName(target: string): string {
  if (/^https?:\/\//i.test(target)) {
    try {
      const url = new URL(target)
      const last = url.pathname.split('/').filter((p) => p !== '').pop()
      return last ? `${url.host}/${last}` : url.host
    } catch {
      return abbreviate(target)
    }
  }
  const last = target.replace(/\\/g, '/').split('/').pop() ?? ''
  return last !== '' ? last : abbreviate(target)
}

const TARGET = String.raw`([^\s)\n]*)(?:[ \t]+"([^"\n]*)")?`
const INLINE = new RegExp(
  [
    String.raw`!\[([^\]]*)\]\(${TARGET}\)`,
    String.raw`\[([^\]]+)\]\(${TARGET}\)`,
    String.raw`!\[([^\]]*)\]\(${TARGET}`,
    String.raw`\[([^\]]+)\]\(${TARGET}`,
    '`([^`\\n]+)`',
    String.raw`\*\*([^*\n]+)\*\*`,
  ]
    .map((p) => `(?:${p})`)
    .join('|'),
  'g',
)

const segment = (type: InlineSegment['type'], content: string, href = '', title = '', previewSrc = ''): InlineSegment => ({
  type,
  content,
  href,
  title,
  previewSrc,
})

function linkSegment(image: boolean, label: string | undefined, target: string | undefined, title: string | undefined, whole: string, options: RenderOptions): InlineSegment {
  const text = (label ?? '').trim()
  const href = (target ?? '').trim()
  if (!isAcceptedTarget(href)) return segment('text', text !== '' ? text : whole)
  return image
    ? segment('image', text, href, (title ?? '').trim(), previewSource(href, options))
    : segment('link', text, href, (title ?? '').trim())
}

export function inlineSegments(source: string, options: RenderOptions = {}): InlineSegment[] {
  const out: InlineSegment[] = []
  let last = 0
  for (const m of source.matchAll(INLINE)) {
    const at = m.index ?? 0
    if (at > last) out.push(segment('text', source.slice(last, at)))
    const g = m
    if (g[1] !== undefined) out.push(linkSegment(true, g[1], g[2], g[3], g[0], options))
    else if (g[4] !== undefined) out.push(linkSegment(false, g[4], g[5], g[6], g[0], options))
    else if (g[7] !== undefined) out.push(linkSegment(true, g[7], g[8], g[9], g[0], options))
    else if (g[10] !== undefined) out.push(linkSegment(false, g[10], g[11], g[12], g[0], options))
    else if (g[13] !== undefined) out.push(segment('code', g[13]))
    else out.push(segment('strong', g[14] ?? ''))
    last = at + m[0].length
  }
  if (last < source.length) out.push(segment('text', source.slice(last)))
  return out
}

// ---------------------------------------------------------------- text blocks

const HEADING = /^#{1,4}\s+(\S.*)$/
const BOLD_LINE = /^\*\*([^*]+)\*\*$/
const LIST_LINE = /^([-*+]\s+|\d+\.\s+)/
const IMAGE_LINE = /^!\[([^\]]*)\]\(([^\s)\n]*)(?:[ \t]+"([^"\n]*)")?\)?$/

export function isToolOutputLine(trimmed: string): boolean {
  return (
    /^\[\d+\]\s+tool\b/i.test(trimmed) ||
    /^tool\s+[\w.-]+\s+(call|result)\b/i.test(trimmed) ||
    /^output:$/i.test(trimmed) ||
    /^wall time:/i.test(trimmed) ||
    trimmed.startsWith('*** Begin Patch') ||
    /^enumerating all window names/i.test(trimmed) ||
    trimmed.startsWith('已读取文件运行了命令')
  )
}

function imageLine(trimmed: string, options: RenderOptions): MessageBlock | undefined {
  const m = IMAGE_LINE.exec(trimmed)
  if (!m) return undefined
  const href = (m[2] ?? '').trim()
  if (!isAcceptedTarget(href)) return undefined
  const previewSrc = previewSource(href, options)
  if (previewSrc === '') return undefined
  return { type: 'image', alt: (m[1] ?? '').trim(), href, title: (m[3] ?? '').trim(), previewSrc }
}

export function textBlocks(text: string, options: RenderOptions = {}): MessageBlock[] {
  const lines = text.replace(/\r\n/g, '\n').split('\n')
  const out: MessageBlock[] = []
  let i = 0
  while (i < lines.length) {
    const line = lines[i]!
    const t = line.trim()
    if (t === '') {
      i += 1
      continue
    }
    const heading = HEADING.exec(t) ?? BOLD_LINE.exec(t)
    if (heading) {
      out.push({ type: 'heading', content: heading[1]!.trim() })
      i += 1
      continue
    }
    if (t.startsWith('>')) {
      const quoted: string[] = []
      while (i < lines.length && lines[i]!.trim().startsWith('>')) quoted.push(lines[i++]!.trim().replace(/^> ?/, ''))
      out.push({ type: 'quote', content: quoted.join('\n') })
      continue
    }
    if (isToolOutputLine(t)) {
      const run: string[] = []
      while (i < lines.length && lines[i]!.trim() !== '') run.push(lines[i++]!)
      const title = squeeze(t)
      out.push({ type: 'tool', title: title === '' ? '工具调用' : cut(title, 96), statusText: '', statusClass: 'neutral', content: run.join('\n') })
      continue
    }
    if (LIST_LINE.test(t)) {
      const items: InlineSegment[][] = []
      while (i < lines.length && LIST_LINE.test(lines[i]!.trim())) items.push(inlineSegments(lines[i++]!.trim().replace(LIST_LINE, ''), options))
      out.push({ type: 'list', items })
      continue
    }
    const image = imageLine(t, options)
    if (image) {
      out.push(image)
      i += 1
      continue
    }
    const paragraph: string[] = [t]
    i += 1
    while (i < lines.length) {
      const next = lines[i]!.trim()
      if (next === '' || HEADING.test(next) || next.startsWith('>') || LIST_LINE.test(next) || imageLine(next, options) || isToolOutputLine(next)) break
      paragraph.push(next)
      i += 1
    }
    out.push({ type: 'paragraph', segments: inlineSegments(paragraph.join('\n'), options) })
  }
  return out
}

// ---------------------------------------------------------------- message blocks

const FENCE = /```([^`\n]*)\n?([\s\S]*?)```/g

export function messageBlocks(m: CodexThreadMessage, t: string, options: RenderOptions = {}): MessageBlock[] {
  if (m.kind === 'toolCall' || m.kind === 'toolResult') {
    return [{ type: 'tool', title: toolLabel(m), statusText: statusText(m.status), statusClass: statusClass(m.status), content: t !== '' ? t : '暂无可展示内容。' }]
  }
  const title = asText(m.title)
  if (m.kind === 'reasoning') return [{ type: 'quote', content: t || title || '思考中' }]
  if (m.kind === 'status' && title !== '') {
    return [{ type: 'tool', title, statusText: statusText(m.status), statusClass: statusClass(m.status), content: t !== '' ? t : title }]
  }
  const out: MessageBlock[] = []
  let last = 0
  for (const f of t.matchAll(FENCE)) {
    const at = f.index ?? 0
    out.push(...textBlocks(t.slice(last, at), options))
    out.push({ type: 'code', language: (f[1] ?? '').trim(), content: f[2] ?? '' })
    last = at + f[0].length
  }
  out.push(...textBlocks(t.slice(last), options))
  return out.length > 0 ? out : [{ type: 'paragraph', segments: [segment('text', t)] }]
}

function processItem(m: CodexThreadMessage, t: string): ProcessItem {
  const title = asText(m.title)
  let raw: string
  if (m.kind === 'reasoning') raw = title || t || '思考'
  else if (m.kind === 'status') raw = title || t || '状态更新'
  else raw = toolLabel(m)
  const squeezed = squeeze(raw)
  const itemTitle = squeezed === '' ? '工作过程' : cut(squeezed, 72)
  const trimmed = t.trim()
  const content = trimmed === '' || (m.kind === 'status' && trimmed === title.trim()) ? '' : trimmed
  return { title: itemTitle, content, statusText: statusText(m.status), statusClass: statusClass(m.status), icon: processIcon(itemTitle, m.kind) }
}

export function processGroupTitle(messages: CodexThreadMessage[]): string {
  const times = messages.map((m) => parseMessageTime(m.createdAt)).filter((t) => t > 0)
  if (times.length < 2) return '工作过程'
  const seconds = Math.max(1, Math.round((Math.max(...times) - Math.min(...times)) / 1000))
  return `耗时 ${durationText(seconds)}`
}

// ---------------------------------------------------------------- groups

export function groupMessages(messages: CodexThreadMessage[]): CodexThreadMessage[][] {
  const groups: CodexThreadMessage[][] = []
  let run: CodexThreadMessage[] = []
  for (const m of messages) {
    if (m.role === 'user') {
      if (run.length > 0) groups.push(run)
      run = []
      groups.push([m])
    } else {
      run.push(m)
    }
  }
  if (run.length > 0) groups.push(run)
  return groups
}

export function buildMessageGroups(messages: CodexThreadMessage[], expanded: ReadonlySet<number> = new Set(), options: RenderOptions = {}): MessageGroup[] {
  return groupMessages(messages).map((list) => buildGroup(list, expanded, options))
}

function buildGroup(list: CodexThreadMessage[], expanded: ReadonlySet<number>, options: RenderOptions): MessageGroup {
  const first = list[0]!
  const last = list[list.length - 1]!
  const blocks: MessageBlock[] = []
  let processRun: CodexThreadMessage[] = []
  const closeRun = () => {
    if (processRun.length === 0) return
    blocks.push({ type: 'processGroup', title: processGroupTitle(processRun), items: processRun.map((m) => processItem(m, displayedContent(m, expanded))) })
    processRun = []
  }
  for (const m of list) {
    if (m.role !== 'user' && PROCESS_KINDS.has(m.kind)) {
      processRun.push(m)
      continue
    }
    closeRun()
    blocks.push(...messageBlocks(m, displayedContent(m, expanded), options))
  }
  closeRun()
  if (blocks.length === 0) blocks.push({ type: 'paragraph', segments: [segment('text', '')] })
  const longMessageOrders = list.filter(isLongMessage).map((m) => m.messageOrder)
  const firstTime = asText(first.createdAt) !== '' || typeof first.createdAt === 'number' ? first.createdAt : last.createdAt
  return {
    source: first,
    sourceKey: `${first.role}-${first.messageOrder}-${last.messageOrder}`,
    blocks,
    isLong: longMessageOrders.length > 0,
    longMessageOrders,
    timeText: groupTimeText(firstTime),
  }
}

// ---------------------------------------------------------------- memoised building

// The fields a group's drawing depends on, in the order of the window signature.
const messageFingerprint = (m: CodexThreadMessage) => JSON.stringify([m.messageOrder, m.role, m.kind, m.title, m.status, m.content, m.createdAt])

const FINGERPRINT_LIMIT = 50_000

// buildMessageGroups with memory: a group whose messages have the same content and whose long
// messages have the same expansion as in an earlier build is the very same object again, so a
// thread of thousands of messages is parsed once and the drawing can skip unchanged groups. The
// result is always equal to buildMessageGroups of the same arguments.
export function createMessageGroupBuilder(options: RenderOptions = {}) {
  // Content ids: equal content gives the same id, whichever message object carries it.
  let ids = new Map<string, number>()
  let known = new WeakMap<CodexThreadMessage, { id: number; long: boolean }>()
  let nextId = 0
  let groups = new Map<string, MessageGroup>()

  function info(m: CodexThreadMessage) {
    let i = known.get(m)
    if (!i) {
      const fp = messageFingerprint(m)
      let id = ids.get(fp)
      if (id === undefined) {
        id = nextId++
        ids.set(fp, id)
      }
      i = { id, long: isLongMessage(m) }
      known.set(m, i)
    }
    return i
  }

  return function build(messages: CodexThreadMessage[], expanded: ReadonlySet<number> = new Set()): MessageGroup[] {
    if (ids.size > FINGERPRINT_LIMIT) {
      ids = new Map()
      known = new WeakMap()
      groups = new Map()
    }
    const next = new Map<string, MessageGroup>()
    const out = groupMessages(messages).map((list) => {
      let key = ''
      for (const m of list) {
        const i = info(m)
        key += i.long ? `${i.id}${expanded.has(m.messageOrder) ? '+' : '-'},` : `${i.id},`
      }
      const group = next.get(key) ?? groups.get(key) ?? buildGroup(list, expanded, options)
      next.set(key, group)
      return group
    })
    groups = next
    return out
  }
}
