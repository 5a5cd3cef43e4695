// Task workspace data (projects, tasks, sessions), Codex workspaces and one workspace's paged thread
// list, shared by the task board and the session view. Every read and write goes to the sidecar.

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { isDesktopMode } from '../lib/desktop'
import { errorCode, errorText } from '../lib/errors'
import { CONFIG_KEYS, readLocalConfig, writeLocalConfig } from '../lib/localConfig'
import * as api from '../lib/publicApi'
import type { CodexThreadSummary, CodexWorkspaceSummary } from '../lib/api/codex'
import type { ProjectRecord, SessionRecord, TaskRecord, WorkspaceData } from '../lib/api/taskWorkspace'
import { isPlainObject } from '../lib/decode'
import { NOT_CONNECTED_REASON, useCodexConnectionStore } from './codexConnection'

export const THREAD_PAGE_SIZE = 30
export const THREAD_REQUEST_MAX = 60
export const TASK_POLL_MS = 1_500

export const NO_CREATED_TASK_ID_TEXT = 'HTTP 服务没有返回本次创建的任务 ID。'
export const LOAD_TASK_DATA_FAILED_TEXT = '读取任务数据失败。'
export const SWITCH_PROJECT_FAILED_TEXT = '切换任务项目失败。'
export const READ_THREADS_FAILED_TEXT = '读取 CodeX 会话失败。'
export const POLL_FAILED_TEXT = '刷新任务状态失败。'

export type {
  ProjectRecord,
  SessionRecord,
  TaskAttachment,
  TaskRecord,
  TaskStatus,
  WorkspaceData,
} from '../lib/api/taskWorkspace'
export type { CodexThreadSummary, CodexWorkspaceSummary } from '../lib/api/codex'

interface SavedSelection {
  selectedProjectId: string
  selectedWorkspaceCwd: string
}

const loadAggregate = (projectId: string) => api.queryTaskWorkspace(projectId || undefined)

export const useSessionManageStore = defineStore('sessionManage', () => {
  const projects = ref<ProjectRecord[]>([])
  const tasks = ref<TaskRecord[]>([])
  const sessions = ref<SessionRecord[]>([])
  const codexWorkspaces = ref<CodexWorkspaceSummary[]>([])
  const codexThreads = ref<CodexThreadSummary[]>([])
  const codexThreadKeyword = ref('')
  const codexThreadOffset = ref(0)
  const hasMoreCodexThreads = ref(false)
  const selectedWorkspaceCwd = ref('')
  const selectedProjectId = ref('')
  const loading = ref(false)
  const loadingMoreThreads = ref(false)
  const saving = ref(false)
  const workspaceDataReady = ref(false)
  const workspaceDataRevision = ref(0)
  const message = ref('')

  const selectedProject = computed(() => projects.value.find((p) => p.id === selectedProjectId.value))

  function applyWorkspaceData(data: WorkspaceData) {
    projects.value = data.projects
    if (!data.projects.some((p) => p.id === selectedProjectId.value)) selectedProjectId.value = ''
    tasks.value = data.tasks
    sessions.value = data.sessions
    const project = selectedProject.value
    if (project) selectedWorkspaceCwd.value = project.workspacePath
    workspaceDataReady.value = true
    workspaceDataRevision.value += 1
  }

  async function persistSelection() {
    if (!isDesktopMode()) return
    const value: SavedSelection = { selectedProjectId: selectedProjectId.value, selectedWorkspaceCwd: selectedWorkspaceCwd.value }
    await writeLocalConfig(CONFIG_KEYS.sessionManage, value)
  }

  async function readSavedProjectId(): Promise<string> {
    if (!isDesktopMode()) return selectedProjectId.value
    const saved = await readLocalConfig<SavedSelection>(CONFIG_KEYS.sessionManage, {
      selectedProjectId: '',
      selectedWorkspaceCwd: selectedWorkspaceCwd.value,
    })
    const id = isPlainObject(saved) ? saved.selectedProjectId : undefined
    return typeof id === 'string' ? id : ''
  }

  async function refreshCodexWorkspaces() {
    const list = await api.listCodexWorkspaces()
    codexWorkspaces.value = list
    if (!list.some((w) => w.cwd === selectedWorkspaceCwd.value)) selectedWorkspaceCwd.value = list[0]?.cwd ?? ''
  }

  async function initTaskManage() {
    loading.value = true
    workspaceDataReady.value = false
    try {
      selectedProjectId.value = await readSavedProjectId()
      const [data] = await Promise.all([loadAggregate(selectedProjectId.value), refreshCodexWorkspaces()])
      applyWorkspaceData(data)
      await persistSelection()
      message.value = ''
    } catch (e) {
      projects.value = []
      tasks.value = []
      sessions.value = []
      selectedProjectId.value = ''
      workspaceDataReady.value = false
      message.value = errorText(e, LOAD_TASK_DATA_FAILED_TEXT)
    } finally {
      loading.value = false
    }
  }

  async function selectProject(projectId: string) {
    const previous = selectedProjectId.value
    try {
      const data = await loadAggregate(projectId)
      selectedProjectId.value = projectId
      applyWorkspaceData(data)
      await persistSelection()
      message.value = ''
    } catch (e) {
      selectedProjectId.value = previous
      message.value = errorText(e, SWITCH_PROJECT_FAILED_TEXT)
      throw e
    }
  }

  async function whileSaving<T>(work: () => Promise<T>): Promise<T> {
    saving.value = true
    try {
      return await work()
    } finally {
      saving.value = false
    }
  }

  const addProject = (p: { name: string; workspacePath: string; basePrompt: string }) =>
    whileSaving(async () => {
      const known = new Set(projects.value.map((x) => x.id))
      const data = await api.createProject({ name: p.name, workspacePath: p.workspacePath, basePrompt: p.basePrompt })
      const created = data.projects.find((x) => !known.has(x.id))
      if (created) selectedProjectId.value = created.id
      applyWorkspaceData(data)
      await persistSelection()
      message.value = ''
    })

  const editProject = (p: { id: string; name: string; workspacePath: string; basePrompt: string }) =>
    whileSaving(async () => {
      selectedProjectId.value = p.id
      applyWorkspaceData(await api.updateProject(p.id, p))
      await persistSelection()
      message.value = ''
    })

  const removeProject = (projectId: string) =>
    whileSaving(async () => {
      if (selectedProjectId.value === projectId) selectedProjectId.value = ''
      try {
        applyWorkspaceData(await api.deleteProject(projectId))
      } catch (e) {
        selectedProjectId.value = projectId
        throw e
      }
      await persistSelection()
      message.value = ''
    })

  const addTask = (t: { projectId: string; title: string; prompt: string }) =>
    whileSaving(async () => {
      const data = await api.createTask({ projectId: t.projectId, title: t.title, prompt: t.prompt })
      if (!data.createdTaskId) throw new Error(NO_CREATED_TASK_ID_TEXT)
      applyWorkspaceData(data)
      message.value = ''
    })

  const editTask = (t: { id: string; title: string; prompt: string }) =>
    whileSaving(async () => {
      applyWorkspaceData(await api.updateTask(t.id, t))
      message.value = ''
    })

  const taskAction = (send: (id: string) => Promise<WorkspaceData>) => (taskId: string) =>
    whileSaving(async () => {
      applyWorkspaceData(await send(taskId))
      message.value = ''
    })

  const removeTask = taskAction(api.deleteTask)
  const completeTask = taskAction(api.completeTask)
  const queueTaskOnce = taskAction(api.queueTask)

  async function queueTask(taskId: string) {
    try {
      await queueTaskOnce(taskId)
    } catch (e) {
      if (errorCode(e) === NOT_CONNECTED_REASON) useCodexConnectionStore().markDisconnectedFromBusinessError(errorText(e, ''))
      throw e
    }
  }

  async function listenTaskUpdates(): Promise<() => void> {
    let inFlight = false
    let stopped = false
    const timer = setInterval(() => {
      if (stopped || inFlight || loading.value || saving.value) return
      if (!tasks.value.some((t) => t.status === 'queued' || t.status === 'running')) return
      const projectId = selectedProjectId.value
      const revision = workspaceDataRevision.value
      inFlight = true
      loadAggregate(projectId)
        .then((data) => {
          if (!stopped && selectedProjectId.value === projectId && workspaceDataRevision.value === revision) applyWorkspaceData(data)
        })
        .catch((e: unknown) => {
          if (!stopped && selectedProjectId.value === projectId) message.value = errorText(e, POLL_FAILED_TEXT)
        })
        .finally(() => {
          inFlight = false
        })
    }, TASK_POLL_MS)
    return () => {
      stopped = true
      clearInterval(timer)
    }
  }

  async function openExternalThread(threadId: string) {
    await api.openCodexThread(threadId)
  }

  // A reset reloads as many threads as the list already shows, in requests the route accepts.
  async function refreshCodexThreads(cwd?: string, reset = true) {
    const workspace = cwd || selectedWorkspaceCwd.value
    if (!workspace) {
      codexThreads.value = []
      codexThreadOffset.value = 0
      hasMoreCodexThreads.value = false
      return
    }
    const keyword = codexThreadKeyword.value
    try {
      const fetchPage = async (offset: number, limit: number) =>
        await api.searchCodexThreads({ workspaceCwd: workspace, limit, offset, keyword })
      if (reset) {
        const wanted = Math.max(THREAD_PAGE_SIZE, codexThreadOffset.value)
        const loaded: CodexThreadSummary[] = []
        let lastPage = 0
        while (loaded.length < wanted) {
          const limit = Math.min(THREAD_REQUEST_MAX, wanted - loaded.length)
          const page = await fetchPage(loaded.length, limit)
          loaded.push(...page)
          lastPage = page.length
          if (page.length < limit) break
        }
        codexThreads.value = loaded
        codexThreadOffset.value = loaded.length
        hasMoreCodexThreads.value = lastPage >= THREAD_PAGE_SIZE
      } else {
        const offset = codexThreadOffset.value
        const page = await fetchPage(offset, THREAD_PAGE_SIZE)
        codexThreads.value = [...codexThreads.value, ...page]
        codexThreadOffset.value = offset + page.length
        hasMoreCodexThreads.value = page.length >= THREAD_PAGE_SIZE
      }
      message.value = ''
    } catch (e) {
      codexThreads.value = []
      codexThreadOffset.value = 0
      hasMoreCodexThreads.value = false
      message.value = errorText(e, READ_THREADS_FAILED_TEXT)
    }
  }

  async function searchCodexThreads(keyword: string) {
    codexThreadKeyword.value = keyword.trim()
    await refreshCodexThreads(undefined, true)
  }

  async function loadMoreCodexThreads() {
    if (!hasMoreCodexThreads.value || loadingMoreThreads.value) return
    loadingMoreThreads.value = true
    try {
      await refreshCodexThreads(undefined, false)
    } finally {
      loadingMoreThreads.value = false
    }
  }

  async function selectCodexWorkspace(cwd: string) {
    selectedWorkspaceCwd.value = cwd
    codexThreadKeyword.value = ''
    await persistSelection()
    await refreshCodexThreads(cwd, true)
  }

  return {
    projects,
    tasks,
    sessions,
    codexWorkspaces,
    codexThreads,
    codexThreadKeyword,
    codexThreadOffset,
    hasMoreCodexThreads,
    selectedWorkspaceCwd,
    selectedProjectId,
    selectedProject,
    loading,
    loadingMoreThreads,
    saving,
    workspaceDataReady,
    workspaceDataRevision,
    message,
    initTaskManage,
    applyWorkspaceData,
    selectProject,
    addProject,
    editProject,
    removeProject,
    addTask,
    editTask,
    removeTask,
    queueTask,
    completeTask,
    listenTaskUpdates,
    openExternalThread,
    refreshCodexWorkspaces,
    refreshCodexThreads,
    searchCodexThreads,
    loadMoreCodexThreads,
    selectCodexWorkspace,
    persistSelection,
  }
})
