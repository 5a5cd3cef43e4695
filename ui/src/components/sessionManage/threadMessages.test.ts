import { describe, expect, it } from 'vitest'
import {
  LONG_CONTENT_LINES,
  buildMessageGroups,
  createMessageGroupBuilder,
  inlineSegments,
  linkKind,
  shortName,
  textBlocks,
  toolLabel,
  type CodexThreadMessage,
  type InlineSegment,
  type MessageBlock,
} from './threadMessages'

let order = 0
const msg = (kind: string, content = '', over: Partial<CodexThreadMessage> = {}): CodexThreadMessage => ({
  messageOrder: ++order,
  role: kind === 'user' ? 'user' : 'assistant',
  kind,
  title: '',
  content,
  status: '',
  createdAt: '',
  ...over,
})
const text = (content: string): InlineSegment => ({ type: 'text', content, href: '', title: '', previewSrc: '' })
const localSrc = (path: string) => `local:${path}`

describe('grouping', () => {
  it.each<[string, string[], string[][]]>([
    ['two user messages in a row give two groups', ['user', 'user'], [['user'], ['user']]],
    ['Codex output before the first user turn is a group of its own', ['assistant', 'finalAnswer', 'user', 'assistant'], [['assistant', 'finalAnswer'], ['user'], ['assistant']]],
    ['a run between two user turns is one group', ['user', 'commentary', 'toolCall', 'finalAnswer', 'user'], [['user'], ['commentary', 'toolCall', 'finalAnswer'], ['user']]],
  ])('%s', (_, kinds, expected) => {
    const groups = buildMessageGroups(kinds.map((k) => msg(k, 'x')))
    const sizes = groups.map((g) => g.sourceKey.split('-').slice(1).map(Number))
    expect(sizes.map(([a, b]) => b! - a! + 1)).toEqual(expected.map((e) => e.length))
    expect(groups.map((g) => g.source.kind)).toEqual(expected.map((e) => e[0]))
  })

  it('a run of reasoning, a call and a result between two answers gives answer, one process group of three items, answer', () => {
    order = 0
    const [group] = buildMessageGroups([
      msg('commentary', '先看看。'),
      msg('reasoning', '', { title: '**检查目录**' }),
      msg('toolCall', JSON.stringify({ cmd: 'rg -n foo src' }), { title: 'exec_command', status: 'completed', createdAt: '2026-12-16T10:00:00Z' }),
      msg('toolResult', 'Exit code: 0\nWall time: 1s', { title: '工具结果', status: 'failed', createdAt: '2026-12-16T11:02:05Z' }),
      msg('finalAnswer', '完成了。'),
    ])
    expect(group!.sourceKey).toBe('assistant-1-5')
    expect(group!.blocks).toEqual<MessageBlock[]>([
      { type: 'paragraph', segments: [text('先看看。')] },
      {
        type: 'processGroup',
        title: '耗时 1小时 2分钟 5秒',
        items: [
          { title: '**检查目录**', content: '', statusText: '', statusClass: 'neutral', icon: 'command' },
          { title: '读取项目上下文', content: '{"cmd":"rg -n foo src"}', statusText: '完成', statusClass: 'success', icon: 'file' },
          { title: '命令结果', content: 'Exit code: 0\nWall time: 1s', statusText: '失败', statusClass: 'danger', icon: 'command' },
        ],
      },
      { type: 'paragraph', segments: [text('完成了。')] },
    ])
  })

  it.each<[string, (string | number)[], string]>([
    ['fewer than two valid times', ['', 'not a time'], '工作过程'],
    ['epoch milliseconds under a second apart', ['1765879200000', '1765879200200'], '耗时 1秒'],
    ['minutes and seconds', ['1765879200000', '1765879325000'], '耗时 2分钟 5秒'],
  ])('a process group with %s is titled %s', (_, times, title) => {
    const [group] = buildMessageGroups(times.map((t) => msg('status', 'x', { createdAt: t })))
    expect(group!.blocks[0]).toMatchObject({ type: 'processGroup', title })
  })

  it('a status whose content equals its title has no content; other statuses are cut at 12', () => {
    const [group] = buildMessageGroups([
      msg('status', ' 同步中 ', { title: '同步中', status: 'waiting_for_something_long' }),
      msg('status', '', { status: 'running' }),
    ])
    expect(group!.blocks[0]).toMatchObject({
      items: [
        { title: '同步中', content: '', statusText: 'waiting_for_...', statusClass: 'neutral' },
        { title: '状态更新', content: '', statusText: '运行中' },
      ],
    })
  })
})

describe('folding', () => {
  const long = Array.from({ length: 301 }, (_, i) => `line ${i}`).join('\n')

  it('folds a long answer, expands it on request and never folds a user message', () => {
    const answer = msg('finalAnswer', long)
    const user = msg('user', long)
    const folded = buildMessageGroups([user, answer])
    expect(folded[0]!.isLong).toBe(false)
    expect(folded[1]!.isLong).toBe(true)
    expect(folded[1]!.longMessageOrders).toEqual([answer.messageOrder])
    const foldedText = (folded[1]!.blocks.at(-1) as { segments: InlineSegment[] }).segments[0]!.content
    expect(foldedText).toBe('内容较长，已折叠。')
    const paragraph = folded[1]!.blocks[0] as { segments: InlineSegment[] }
    expect(paragraph.segments[0]!.content.split('\n')).toHaveLength(120)
    const expanded = buildMessageGroups([user, answer], new Set([answer.messageOrder]))
    expect((expanded[1]!.blocks[0] as { segments: InlineSegment[] }).segments[0]!.content).toBe(long)
    expect(expanded[1]!.blocks).toHaveLength(1)
  })
})

describe('tool labels', () => {
  it.each<[string, string, string, string]>([
    ['toolCall', 'exec_command', JSON.stringify({ cmd: 'rg -n x' }), '读取项目上下文'],
    ['toolCall', 'exec_command', 'rg -n x', '读取项目上下文'],
    ['toolCall', 'exec_command', 'git  status --short', '读取项目上下文'],
    ['toolCall', 'exec_command', 'gitk diff', '运行命令：gitk diff'],
    ['toolCall', 'exec_command', 'node scripts/browser-client.mjs open', '连接本地页面浏览器'],
    ['toolCall', 'exec_command', 'npm run lint -- --fix', '运行前端检查'],
    ['toolCall', 'exec_command', 'cargo check -p core', '运行 Rust 检查'],
    ['toolCall', 'exec_command', 'cargo fmt', '检查 Rust 格式'],
    ['toolCall', 'exec_command', 'python3 -m py_compile a.py', '检查 Python 语法'],
    ['toolCall', 'exec_command', 'x'.repeat(60), `运行命令：${'x'.repeat(48)}`],
    ['toolCall', 'exec_command', '  ', '运行命令'],
    ['toolCall', 'apply_patch', 'Success. Done', '已编辑'],
    ['toolCall', 'apply_patch', '*** Begin Patch', '编辑文件'],
    ['toolResult', 'tool_search 结果', '', '工具查找结果'],
    ['toolCall', 'js', JSON.stringify({ title: '打开页面', code: 'screenshot()' }), '打开页面'],
    ['toolCall', 'node_repl.js', JSON.stringify({ code: 'await getForUrl(u)' }), '连接本地页面浏览器'],
    ['toolCall', 'mcp__node_repl__js', JSON.stringify({ code: 'page.screenshot()' }), '保存页面截图'],
    ['toolCall', 'js', JSON.stringify({ code: 'page.evaluate()' }), '读取页面状态'],
    ['toolCall', 'js', 'not json', '运行本地脚本'],
    ['toolResult', '工具结果', 'Success. Updated the following files:\nM a', '已编辑'],
    ['toolResult', '工具结果', 'context compacted', '上下文已压缩'],
    ['toolResult', '工具结果', 'Found 3 tools', '工具查找结果'],
    ['toolResult', '工具结果', 'Selected Browser: x', '浏览器已连接'],
    ['toolResult', '工具结果', 'whatever', '工具结果'],
    ['toolCall', '', '', '工具调用'],
    ['toolResult', '', '', '工具结果'],
    ['toolCall', 'web.run', '', 'web.run'],
  ])('%s %s with %j is %s', (kind, title, content, label) => {
    expect(toolLabel(msg(kind, content, { title }))).toBe(label)
  })
})

describe('text blocks', () => {
  it.each<[string, string, MessageBlock[]]>([
    ['headings of one to four marks and bold-only lines', '# 一\n#### 四\n##### 五\n**粗**', [
      { type: 'heading', content: '一' },
      { type: 'heading', content: '四' },
      { type: 'paragraph', segments: [text('##### 五\n'), { type: 'strong', content: '粗', href: '', title: '', previewSrc: '' }] },
    ]],
    ['a quote run', '> a\n>b\n\nc', [{ type: 'quote', content: 'a\nb' }, { type: 'paragraph', segments: [text('c')] }]],
    ['a list run', '- a\n2. b\nc', [{ type: 'list', items: [[text('a')], [text('b')]] }, { type: 'paragraph', segments: [text('c')] }]],
    ['a tool-output run up to the blank line', '说明\n[3] tool call\n  detail\n\nafter', [
      { type: 'paragraph', segments: [text('说明')] },
      { type: 'tool', title: '[3] tool call', statusText: '', statusClass: 'neutral', content: '[3] tool call\n  detail' },
      { type: 'paragraph', segments: [text('after')] },
    ]],
    ['a local png image line', '![图](/tmp/a.png "标题")', [{ type: 'image', alt: '图', href: '/tmp/a.png', title: '标题', previewSrc: 'local:/tmp/a.png' }]],
    ['an image line with a relative target is plain text', '![图](a.png)', [{ type: 'paragraph', segments: [text('图')] }]],
  ])('%s', (_, source, blocks) => {
    expect(textBlocks(source, { localImageSrc: localSrc })).toEqual(blocks)
  })

  it('splits fenced code out of a message and keeps CRLF text as lines', () => {
    const [group] = buildMessageGroups([msg('finalAnswer', '前\r\n```ts \nconst a = 1\n```\n后')])
    expect(group!.blocks).toEqual([
      { type: 'paragraph', segments: [text('前')] },
      { type: 'code', language: 'ts', content: 'const a = 1\n' },
      { type: 'paragraph', segments: [text('后')] },
    ])
  })
})

describe('inline segments', () => {
  const seg = (type: InlineSegment['type'], content: string, href = '', title = '', previewSrc = ''): InlineSegment => ({ type, content, href, title, previewSrc })
  it.each<[string, string, InlineSegment[]]>([
    ['links, code and bold', '见 [文档](https://x.dev/a) 和 `code` **重点**', [
      seg('text', '见 '), seg('link', '文档', 'https://x.dev/a'), seg('text', ' 和 '), seg('code', 'code'), seg('text', ' '), seg('strong', '重点'),
    ]],
    ['an image missing its closing parenthesis at the end', '看 ![图](https://x.dev/p.png', [seg('text', '看 '), seg('image', '图', 'https://x.dev/p.png', '', 'https://x.dev/p.png')]],
    ['a relative link target is its text', '[说明](docs/a.md)', [seg('text', '说明')]],
    ['a drive path link', '[文件](C:\\a\\b.txt)', [seg('link', '文件', 'C:\\a\\b.txt')]],
    ['an empty image with an unaccepted target keeps the match', '![](x)', [seg('text', '![](x)')]],
  ])('%s', (_, source, segments) => {
    expect(inlineSegments(source, { localImageSrc: localSrc })).toEqual(segments)
  })

  it.each<[string, string]>([
    ['https://example.com/a/b/', 'example.com/b'],
    ['https://example.com', 'example.com'],
    ['/home/u/report.pdf', 'report.pdf'],
    ['C:\\work\\notes.txt', 'notes.txt'],
    [`/${'a'.repeat(60)}/`, `/${'a'.repeat(23)}...${'a'.repeat(17)}/`],
  ])('the short name of %s is %s', (target, name) => {
    expect(shortName(target)).toBe(name)
  })

  it.each<[string, string]>([
    ['HTTPS://x.dev', 'external'],
    ['/home/u/a.txt', 'localFile'],
    ['D:/a.txt', 'localFile'],
    ['/v1/local-images/preview?path=x', 'inert'],
    ['/assets/a.png', 'inert'],
    ['asset:abc', 'inert'],
  ])('a link to %s is %s', (href, kind) => {
    expect(linkKind(href)).toBe(kind)
  })
})

describe('the memoised group builder', () => {
  // A thread as the viewer holds it, rebuilt from the wire each time: equal content, new objects.
  const thread = (n: number, changed: Record<number, string> = {}) =>
    Array.from({ length: n }, (_, i) => {
      const o = i + 1
      const kind = ['user', 'reasoning', 'toolCall', 'assistant'][i % 4]!
      const long = o === 8 ? Array.from({ length: LONG_CONTENT_LINES + 1 }, (_, l) => `行 ${l}`).join('\n') : `内容 ${o}`
      return { messageOrder: o, role: kind === 'user' ? 'user' : 'assistant', kind, title: '', content: changed[o] ?? long, status: '', createdAt: '' }
    })

  it('gives what buildMessageGroups gives, reusing the groups whose messages and expansion are unchanged', () => {
    const build = createMessageGroupBuilder()
    const first = build(thread(12))
    expect(first).toEqual(buildMessageGroups(thread(12)))

    const again = build(thread(12))
    expect(again.map((g, i) => g === first[i])).toEqual([true, true, true, true, true, true])

    const edited = build(thread(12, { 11: '改过' }))
    expect(edited).toEqual(buildMessageGroups(thread(12, { 11: '改过' })))
    expect(edited.map((g, i) => g === first[i])).toEqual([true, true, true, true, true, false])

    const expanded = new Set([8])
    const open = build(thread(12, { 11: '改过' }), expanded)
    expect(open).toEqual(buildMessageGroups(thread(12, { 11: '改过' }), expanded))
    expect(open.map((g, i) => g === edited[i])).toEqual([true, true, true, false, true, true])

    // Older messages in front: the groups already drawn come back as they were.
    const older = build([...thread(16).slice(0, 4).map((m) => ({ ...m, messageOrder: m.messageOrder - 4 })), ...thread(12, { 11: '改过' })], expanded)
    expect(older).toHaveLength(8)
    expect(older.slice(2).map((g, i) => g === open[i])).toEqual([true, true, true, true, true, true])
  })
})
