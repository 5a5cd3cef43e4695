import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PublicApiRequestError } from '../lib/publicApi'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import { useCodexConnectionStore } from './codexConnection'
import { TASK_POLL_MS, useSessionManageStore, type TaskRecord, type WorkspaceData } from './sessionManage'

vi.mock('../lib/publicApi', async (original) => {
  const real = await original<typeof import('../lib/publicApi')>()
  return {
    ...real,
    queryTaskWorkspace: vi.fn(),
    listCodexWorkspaces: vi.fn(),
    searchCodexThreads: vi.fn(),
    queueTask: vi.fn(),
    deleteProject: vi.fn(),
    createTask: vi.fn(),
    createProject: vi.fn(),
    getCodexConnection: vi.fn(() => new Promise(() => {})),
  }
})

const api = await import('../lib/publicApi')
const query = vi.mocked(api.queryTaskWorkspace)
const workspaces = vi.mocked(api.listCodexWorkspaces)
const search = vi.mocked(api.searchCodexThreads)
const queue = vi.mocked(api.queueTask)
const deleteProject = vi.mocked(api.deleteProject)
const createTask = vi.mocked(api.createTask)

const project = (id: string) => ({ id, name: `项目 ${id}`, workspacePath: `/work/${id}`, basePrompt: '' })
const task = (id: string, status: string, projectId = 'p1'): TaskRecord => ({ id, projectId, title: id, prompt: '', status })
const aggregate = (over: Partial<WorkspaceData> = {}): WorkspaceData => ({ projects: [project('p1'), project('p2')], tasks: [], sessions: [], ...over })
const threads = (n: number, from = 0) => Array.from({ length: n }, (_, i) => ({ id: `t${from + i}` }))
const flush = () => vi.advanceTimersByTimeAsync(0)

let desktop: FakeDesktop | undefined

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  for (const m of [query, workspaces, search, queue, deleteProject, createTask]) m.mockReset()
  workspaces.mockResolvedValue([{ cwd: '/work/p1', title: 'p1' }, { cwd: '/work/x' }])
})

afterEach(() => {
  desktop?.uninstall()
  desktop = undefined
  vi.useRealTimers()
})

describe('initTaskManage', () => {
  it('reads the saved project inside the desktop, applies the aggregate and saves the selection', async () => {
    const config: Record<string, unknown> = { 'tidewell.sessionManage.v1': { selectedProjectId: 'p2', selectedWorkspaceCwd: '/ignored' } }
    desktop = installFakeDesktop({
      read_local_config_value: ({ key }) => config[key as string] ?? null,
      write_local_config_value: ({ key, value }) => void (config[key as string] = value),
    })
    query.mockResolvedValue(aggregate())
    const store = useSessionManageStore()
    await store.initTaskManage()
    expect(query).toHaveBeenCalledWith('p2')
    expect(store.selectedProjectId).toBe('p2')
    expect(store.selectedWorkspaceCwd).toBe('/work/p2')
    expect(store.workspaceDataReady).toBe(true)
    expect(store.loading).toBe(false)
    expect(config['tidewell.sessionManage.v1']).toEqual({ selectedProjectId: 'p2', selectedWorkspaceCwd: '/work/p2' })
  })

  it('on a refused saved project empties the data, keeps the saved value and shows the service text', async () => {
    const config: Record<string, unknown> = { 'tidewell.sessionManage.v1': { selectedProjectId: 'gone', selectedWorkspaceCwd: '' } }
    desktop = installFakeDesktop({
      read_local_config_value: ({ key }) => config[key as string] ?? null,
      write_local_config_value: ({ key, value }) => void (config[key as string] = value),
    })
    const refusal = new PublicApiRequestError('项目不存在。', 'PROJECT_NOT_FOUND', 'r1', 404, false)
    query.mockRejectedValue(refusal)
    const store = useSessionManageStore()
    store.projects = [project('p1')]
    await store.initTaskManage()
    expect(store.projects).toEqual([])
    expect(store.selectedProjectId).toBe('')
    expect(store.workspaceDataReady).toBe(false)
    expect(store.message).toBe(refusal.message)
    expect(store.codexWorkspaces).toHaveLength(2)
    expect(config['tidewell.sessionManage.v1']).toEqual({ selectedProjectId: 'gone', selectedWorkspaceCwd: '' })
  })

  it('outside the desktop starts from memory and saves nothing', async () => {
    query.mockResolvedValue(aggregate())
    const store = useSessionManageStore()
    store.selectedProjectId = 'p1'
    await store.initTaskManage()
    expect(query).toHaveBeenCalledWith('p1')
    expect(store.selectedWorkspaceCwd).toBe('/work/p1')
  })
})

describe('the task poll', () => {
  it.each([
    ['nothing queued or running', [task('a', 'created'), task('b', 'completed')], 0],
    ['a queued task', [task('a', 'queued')], 1],
    ['a running task', [task('a', 'running')], 1],
  ])('with %s sends %i request per tick', async (_, list, expected) => {
    const store = useSessionManageStore()
    store.tasks = list
    query.mockResolvedValue(aggregate({ tasks: list }))
    const stop = await store.listenTaskUpdates()
    await vi.advanceTimersByTimeAsync(TASK_POLL_MS)
    expect(query).toHaveBeenCalledTimes(expected)
    stop()
    await vi.advanceTimersByTimeAsync(TASK_POLL_MS * 3)
    expect(query).toHaveBeenCalledTimes(expected)
  })

  it('drops a reply that arrives after a project switch or a newer save, and skips while one is in flight', async () => {
    const store = useSessionManageStore()
    store.projects = [project('p1'), project('p2')]
    store.tasks = [task('a', 'running')]
    let answer!: (v: WorkspaceData) => void
    query.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    const stop = await store.listenTaskUpdates()
    await vi.advanceTimersByTimeAsync(TASK_POLL_MS)
    await vi.advanceTimersByTimeAsync(TASK_POLL_MS)
    expect(query).toHaveBeenCalledTimes(1)
    store.applyWorkspaceData({ projects: [project('p1')], tasks: [task('a', 'running'), task('newer', 'queued')], sessions: [] })
    answer(aggregate({ tasks: [task('stale', 'running')] }))
    await flush()
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'newer'])

    await vi.advanceTimersByTimeAsync(TASK_POLL_MS)
    store.selectedProjectId = 'p1'
    answer(aggregate({ tasks: [task('stale', 'running')] }))
    await flush()
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'newer'])

    await vi.advanceTimersByTimeAsync(TASK_POLL_MS)
    answer(aggregate({ tasks: [task('fresh', 'running')] }))
    await flush()
    expect(store.tasks.map((t) => t.id)).toEqual(['fresh'])
    stop()
  })

  it('writes the failure text while the project is unchanged', async () => {
    const store = useSessionManageStore()
    store.tasks = [task('a', 'queued')]
    query.mockRejectedValue('plain refusal')
    const stop = await store.listenTaskUpdates()
    await vi.advanceTimersByTimeAsync(TASK_POLL_MS)
    expect(store.message).toBe('刷新任务状态失败。')
    stop()
  })
})

describe('task and project actions', () => {
  it('a queue refused because Codex is not connected marks the connection store and is raised', async () => {
    const store = useSessionManageStore()
    const refusal = new PublicApiRequestError('Codex 未连接。', 'CODEX_DESKTOP_NOT_CONNECTED', 'r2', 409, false)
    queue.mockRejectedValue(refusal)
    const connection = useCodexConnectionStore()
    await expect(store.queueTask('a')).rejects.toBe(refusal)
    expect(store.saving).toBe(false)
    expect(connection.connectionState).toBe('disconnected')
    expect(connection.connected).toBe(false)
    expect(connection.dialogOpen).toBe(true)
  })

  it('deleting the selected project clears the selection first and selects it again when the delete fails', async () => {
    const store = useSessionManageStore()
    store.applyWorkspaceData({ projects: [project('p1')], tasks: [], sessions: [] })
    store.selectedProjectId = 'p1'
    deleteProject.mockRejectedValueOnce(new Error('删除失败'))
    await expect(store.removeProject('p1')).rejects.toThrow('删除失败')
    expect(store.selectedProjectId).toBe('p1')
    deleteProject.mockResolvedValueOnce(aggregate({ projects: [project('p2')] }))
    await store.removeProject('p1')
    expect(store.selectedProjectId).toBe('')
    expect(store.projects.map((p) => p.id)).toEqual(['p2'])
  })

  it('a created task reply without its id is a failure', async () => {
    const store = useSessionManageStore()
    createTask.mockResolvedValue(aggregate({ createdTaskId: '' }))
    await expect(store.addTask({ projectId: 'p1', title: '', prompt: '' })).rejects.toThrow('HTTP 服务没有返回本次创建的任务 ID。')
  })
})

describe('thread pages', () => {
  it('a full page sets hasMore, an empty next page clears it, and a reset reloads what is shown', async () => {
    const store = useSessionManageStore()
    store.selectedWorkspaceCwd = '/work/p1'
    search.mockResolvedValueOnce(threads(30))
    await store.refreshCodexThreads()
    expect(store.hasMoreCodexThreads).toBe(true)
    search.mockResolvedValueOnce(threads(30, 30))
    await store.loadMoreCodexThreads()
    search.mockResolvedValueOnce([])
    await store.loadMoreCodexThreads()
    expect(store.hasMoreCodexThreads).toBe(false)
    expect(store.codexThreadOffset).toBe(60)
    expect(search.mock.calls.map((c) => [c[0].offset, c[0].limit])).toEqual([[0, 30], [30, 30], [60, 30]])

    search.mockReset()
    search.mockResolvedValueOnce(threads(60))
    await store.searchCodexThreads('  关键  ')
    expect(search).toHaveBeenCalledWith({ workspaceCwd: '/work/p1', limit: 60, offset: 0, keyword: '关键' })
    expect(store.codexThreads).toHaveLength(60)
  })

  it('a failed read empties the list and keeps the text, raising nothing', async () => {
    const store = useSessionManageStore()
    store.selectedWorkspaceCwd = '/work/p1'
    store.codexThreads = threads(3)
    search.mockRejectedValue('no')
    await store.refreshCodexThreads()
    expect(store.codexThreads).toEqual([])
    expect(store.message).toBe('读取 CodeX 会话失败。')
  })
})
