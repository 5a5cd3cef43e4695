import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { useCodexConnectionStore } from '../stores/codexConnection'
import TaskManageView from './TaskManageView.vue'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))
vi.mock('../lib/publicApi', async (original) => {
  const real = await original<typeof import('../lib/publicApi')>()
  return { ...real, queryTaskWorkspace: vi.fn(), listCodexWorkspaces: vi.fn(), queueTask: vi.fn(), getCodexConnection: vi.fn(() => new Promise(() => {})) }
})
const api = await import('../lib/publicApi')
const { toast } = await import('vue-sonner')

const project = { id: 'p1', name: '项目', workspacePath: '/w', basePrompt: '' }
const task = (id: string, status: string) => ({ id, projectId: 'p1', title: id, prompt: '', status, updatedAt: '' })

let app: App | undefined
let host: HTMLElement

async function mount() {
  const pinia = createPinia()
  setActivePinia(pinia)
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(TaskManageView).use(pinia)
  app.mount(host)
  await vi.waitFor(() => expect(host.querySelectorAll('[data-testid="task-card"]').length).toBeGreaterThan(0))
}

const button = (taskId: string, label: string) =>
  [...host.querySelectorAll(`[data-task-id="${taskId}"] button`)].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined

beforeEach(() => {
  vi.clearAllMocks()
  vi.mocked(api.listCodexWorkspaces).mockResolvedValue([{ cwd: '/w' }])
  vi.mocked(api.queryTaskWorkspace).mockResolvedValue({ projects: [project], tasks: [task('a', 'created'), task('f', 'failed'), task('r', 'running')], sessions: [] })
})

afterEach(() => {
  app?.unmount()
  app = undefined
  host.remove()
})

describe('the task board view', () => {
  it('queueing while Codex is not connected sends nothing and warns with the state title', async () => {
    await mount()
    button('a', '进入排队中')!.click()
    await vi.waitFor(() => expect(toast.warning).toHaveBeenCalled())
    expect(toast.warning).toHaveBeenCalledWith('正在检测 Codex 连接', { description: '请先在左侧状态栏确认 Codex 已连接；连接恢复后再点击任务卡片上的执行按钮。' })
    expect(api.queueTask).not.toHaveBeenCalled()
  })

  it('a connected queue sends the task and a failed task offers queue and delete but no edit; a running one neither', async () => {
    await mount()
    expect([button('f', '进入排队中'), button('f', '删除任务'), button('f', '修改任务')].map(Boolean)).toEqual([true, true, false])
    expect([button('r', '修改任务'), button('r', '删除任务')].map(Boolean)).toEqual([false, false])
    const connection = useCodexConnectionStore()
    connection.$patch({ connected: true, connectionState: 'connected' })
    vi.mocked(api.queueTask).mockResolvedValue({ projects: [project], tasks: [task('a', 'queued')], sessions: [] })
    button('a', '进入排队中')!.click()
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('任务已进入排队'))
    expect(api.queueTask).toHaveBeenCalledWith('a')
  })

  it('a task that has just started running shows its elapsed hint at once', async () => {
    await mount()
    await new Promise((r) => setTimeout(r, 5))
    const started = { ...task('a', 'running'), updatedAt: new Date(Date.now() + 1_000).toISOString() }
    const connection = useCodexConnectionStore()
    connection.$patch({ connected: true, connectionState: 'connected' })
    vi.mocked(api.queueTask).mockResolvedValue({ projects: [project], tasks: [started], sessions: [] })
    button('a', '进入排队中')!.click()
    await vi.waitFor(() => expect(host.querySelector('[data-task-id="a"]')?.textContent).toContain('已执行约 不到 1 分钟。'))
  })
})
