import { describe, expect, it } from 'vitest'
import { DecodeError, type Decoder } from '../decode'
import { decodeAccessToken, decodeAccessTokenRequestAnswer, decodeAccessTokens } from './accessTokens'
import { decodeApiDescription } from './apiDescription'
import { decodeCodexThreads, decodeCodexWorkspaces, decodeThreadMessages, decodeThreadStreamEvent } from './codex'
import { decodeMyApp, decodeMyAppDone, decodeMyAppPort, decodeMyApps } from './myApps'
import { decodeWorkspaceData } from './taskWorkspace'
import { decodeTextProcessAnswer } from './models'

// Records as the programs write them: every member present, optional ones as null or ''.
const project = { id: 'p1', name: '项目', workspacePath: '/w', basePrompt: '', taskCount: 1, sessionCount: 0, createdAt: 't', updatedAt: 't' }
const task = {
  id: 't1',
  projectId: 'p1',
  title: '修复',
  prompt: '做',
  attachments: [{ id: 'a1', name: 'shot.png', mimeType: 'image/png', dataUrl: 'data:image/png;base64,AA' }],
  status: 'queued',
  currentSessionId: '',
  externalThreadId: '',
  lastError: '',
  resultJson: '{}',
  createdAt: 't',
  updatedAt: 't',
}
const session = { id: 's1', projectId: 'p1', taskId: 't1', provider: 'codex', workspacePath: '/w', title: '', status: 'running', externalThreadId: '', createdAt: 't', updatedAt: 't' }
const aggregate = { projects: [project], tasks: [task], sessions: [session] }
const app = {
  id: 'app_1',
  name: '看板',
  logoDataUrl: '',
  accessType: 'local',
  port: 18123,
  remoteUrl: null,
  localUrl: 'http://127.0.0.1:18123',
  lanUrl: '',
  publicUrl: '',
  publicSubdomain: null,
  openUrl: 'http://127.0.0.1:18123',
  serviceStatus: 'running',
  serviceMessage: '',
  createdAt: 't',
  updatedAt: 't',
}
const token = { id: 'token_1', name: '插件', token: null, expiresAt: null, status: 'active', createdAt: 't', revokedAt: null, lastUsedAt: null }
const message = { messageOrder: 1, role: 'assistant', kind: 'finalAnswer', title: '', content: '好', status: '', createdAt: '1700000000000' }
const range = { startMessageOrder: 1, endMessageOrder: 1, hasMoreBefore: false, hasMoreAfter: false }
const without = (o: Record<string, unknown>, key: string) => Object.fromEntries(Object.entries(o).filter(([k]) => k !== key))

interface Case {
  name: string
  decoder: Decoder<unknown>
  good: unknown[]
  bad: unknown[]
}

const cases: Case[] = [
  {
    name: 'task workspace aggregate',
    decoder: decodeWorkspaceData,
    good: [aggregate, { ...aggregate, createdTaskId: 't1' }, { projects: [], tasks: [], sessions: [] }, { ...aggregate, tasks: [without(task, 'attachments')] }],
    bad: [
      null,
      [],
      without(aggregate, 'tasks'),
      { ...aggregate, projects: [without(project, 'workspacePath')] },
      { ...aggregate, tasks: [{ ...task, status: 3 }] },
      { ...aggregate, tasks: [{ ...task, attachments: [{ name: 7 }] }] },
      { ...aggregate, sessions: [{ ...session, externalThreadId: 1 }] },
      { ...aggregate, createdTaskId: 5 },
    ],
  },
  {
    name: 'my app',
    decoder: decodeMyApp,
    good: [app, { ...app, accessType: 'remote', port: null, remoteUrl: 'https://x.dev', publicSubdomain: 'kb' }, without(app, 'serviceMessage')],
    bad: [undefined, 'app', without(app, 'id'), { ...app, port: '18123' }, { ...app, serviceStatus: null }, { ...app, remoteUrl: 4 }],
  },
  { name: 'my app list', decoder: decodeMyApps, good: [[], [app, app]], bad: [app, [app, null]] },
  { name: 'allocated port', decoder: decodeMyAppPort, good: [{ port: 18124 }], bad: [{}, { port: '18124' }, { port: Number.NaN }] },
  { name: 'my app operation', decoder: decodeMyAppDone, good: [{ ok: true }], bad: [{}, { ok: 'true' }, true] },
  {
    name: 'access token',
    decoder: decodeAccessToken,
    good: [token, { ...token, token: 'quorlink_x', expiresAt: '2027-01-01T00:00:00Z' }, { ...token, status: 'revoked', revokedAt: 't' }],
    bad: [null, without(token, 'id'), { ...token, name: null }, { ...token, status: 1 }, { ...token, lastUsedAt: 0 }],
  },
  { name: 'access token list', decoder: decodeAccessTokens, good: [[], [token]], bad: [{}, [token, 'token_2']] },
  {
    name: 'access token request answer',
    decoder: decodeAccessTokenRequestAnswer,
    good: [
      { status: 'approved', accessToken: 'quorlink_x', expiresAt: null },
      { status: 'rejected', accessToken: null, expiresAt: null },
    ],
    bad: [{ status: 'maybe', accessToken: null, expiresAt: null }, { accessToken: 'quorlink_x' }, { status: 'approved', accessToken: 1 }],
  },
  {
    name: 'Codex workspaces',
    decoder: decodeCodexWorkspaces,
    good: [[], [{ cwd: '/w', title: 'w', threadCount: 2, updatedAt: '' }], [{ cwd: '/w' }]],
    bad: [{ cwd: '/w' }, [{ title: 'w' }], [{ cwd: '/w', title: 3 }]],
  },
  {
    name: 'Codex threads',
    decoder: decodeCodexThreads,
    good: [
      [],
      [{ id: 't', title: '会话', parentThreadId: '', agentNickname: '', agentRole: '', depth: 0, status: 'unknown', updatedAt: '1700000000000' }],
      [{ id: 't', updatedAt: 1700000000000, parentThreadId: null }],
    ],
    bad: [null, [{ title: '会话' }], [{ id: 't', updatedAt: true }], [{ id: 't', agentRole: 1 }]],
  },
  {
    name: 'Codex thread messages',
    decoder: decodeThreadMessages,
    good: [
      { threadId: 't', title: '会话', updatedAt: '', messages: [message], range },
      { threadId: 't', title: '未命名会话', updatedAt: '', messages: [], range: { ...range, startMessageOrder: 0, endMessageOrder: 0 } },
    ],
    bad: [
      { messages: 'none', range },
      { messages: [without(message, 'kind')], range },
      { messages: [{ ...message, messageOrder: '1' }], range },
      { messages: [message], range: { ...range, hasMoreBefore: 'no' } },
    ],
  },
  {
    name: 'thread stream event',
    decoder: decodeThreadStreamEvent,
    good: [
      { seq: 3, threadId: 't', type: 'snapshot', messages: [message], range },
      { seq: 4, threadId: 't', type: 'heartbeat' },
    ],
    bad: [
      { seq: '3', threadId: 't', type: 'heartbeat' },
      { seq: 3, type: 'heartbeat' },
      { seq: 3, threadId: 't', type: 'snapshot', range },
      { seq: 3, threadId: 't', type: 'snapshot', messages: [{ ...message, role: 2 }], range },
    ],
  },
  {
    name: 'text processing answer',
    decoder: decodeTextProcessAnswer,
    good: [{ processedText: '你好。', elapsedMs: 12, modelId: 'm' }, { processedText: '' }],
    bad: [{}, { processedText: null }, { processedText: 'x', elapsedMs: '12' }, 'x'],
  },
  {
    name: 'API description',
    decoder: decodeApiDescription,
    good: [{ openapi: '3.1.0', info: {}, paths: {} }, { paths: { '/health': { get: {} } }, tags: [{ name: '基础' }], components: { schemas: {} } }],
    bad: [{ info: {} }, { paths: [] }, { paths: {}, tags: ['基础'] }, { paths: {}, components: 1 }],
  },
]

describe('answer decoders', () => {
  it.each(cases.flatMap((c) => c.good.map((value, i) => [`${c.name} #${i + 1}`, c.decoder, value] as const)))('accepts %s', (_, decoder, value) => {
    expect(() => decoder(value)).not.toThrow()
  })

  it.each(cases.flatMap((c) => c.bad.map((value, i) => [`${c.name} #${i + 1}`, c.decoder, value] as const)))('refuses %s', (_, decoder, value) => {
    expect(() => decoder(value)).toThrow(DecodeError)
  })

  it('keeps every member of a record as it came, and adds none', () => {
    expect(decodeMyApp(app)).toEqual(app)
    expect(Object.keys(decodeMyApp(without(app, 'serviceMessage')))).toEqual(Object.keys(without(app, 'serviceMessage')))
    expect(decodeMyApp({ ...app, serviceMessage: null })).toStrictEqual({ ...app, serviceMessage: null })
    expect(decodeThreadMessages({ threadId: 't', messages: [message], range })).toStrictEqual({ threadId: 't', messages: [message], range })
  })

  it('reads a token record into the shape the list shows: the token text only when there is one', () => {
    expect(decodeAccessToken(token)).toStrictEqual({ id: 'token_1', name: '插件', expiresAt: null, status: 'active', createdAt: 't', revokedAt: null, lastUsedAt: null })
    expect(decodeAccessToken({ ...token, token: 'quorlink_x' }).token).toBe('quorlink_x')
    expect(decodeAccessToken({ ...token, token: '' })).not.toHaveProperty('token')
  })

  it('keeps only the aggregate of a workspace answer and reads a missing range as none', () => {
    expect(decodeWorkspaceData({ ...aggregate, extra: 1 })).toStrictEqual({ ...aggregate, createdTaskId: undefined })
    expect(decodeThreadMessages({ messages: [], range: null }).range).toBeNull()
  })
})
