// The task workspace routes answer one aggregate: every live project with the tasks and sessions
// of the project asked for (task creation adds the new task's id).

import { listOf, maybe, optional, record, text, type Decoder } from '../decode'
import { requestPublicApi } from '../apiClient'

export type TaskStatus = 'created' | 'queued' | 'running' | 'waiting_acceptance' | 'completed' | 'failed'

export interface ProjectRecord {
  id: string
  name: string
  workspacePath: string
  basePrompt: string
  [key: string]: unknown
}

export interface TaskAttachment {
  name?: string
  dataUrl?: string
  [key: string]: unknown
}

export interface TaskRecord {
  id: string
  projectId: string
  title: string
  prompt: string
  status: TaskStatus | string
  currentSessionId?: string | null
  externalThreadId?: string | null
  lastError?: string | null
  resultJson?: string | null
  attachments?: TaskAttachment[]
  createdAt?: string
  updatedAt?: string
  [key: string]: unknown
}

export interface SessionRecord {
  id: string
  status: string
  externalThreadId?: string | null
  [key: string]: unknown
}

export interface WorkspaceData {
  projects: ProjectRecord[]
  tasks: TaskRecord[]
  sessions: SessionRecord[]
  createdTaskId?: string
}

export const decodeProject = record<ProjectRecord>({ id: text, name: text, workspacePath: text, basePrompt: text })

const decodeAttachment = record<TaskAttachment>({ name: optional(text), dataUrl: optional(text) })

export const decodeTask = record<TaskRecord>({
  id: text,
  projectId: text,
  title: text,
  prompt: text,
  status: text,
  currentSessionId: maybe(text),
  externalThreadId: maybe(text),
  lastError: maybe(text),
  resultJson: maybe(text),
  attachments: optional(listOf(decodeAttachment)),
  createdAt: optional(text),
  updatedAt: optional(text),
})

export const decodeSession = record<SessionRecord>({ id: text, status: text, externalThreadId: maybe(text) })

// Only the four members are kept: the stores replace their lists with these as a whole.
export const decodeWorkspaceData: Decoder<WorkspaceData> = (v, path = '$') => {
  const data = record<WorkspaceData>({
    projects: listOf(decodeProject),
    tasks: listOf(decodeTask),
    sessions: listOf(decodeSession),
    createdTaskId: optional(text),
  })(v, path)
  return { projects: data.projects, tasks: data.tasks, sessions: data.sessions, createdTaskId: data.createdTaskId ?? undefined }
}

// ---------------------------------------------------------------- routes

const enc = encodeURIComponent
type Json = Record<string, unknown>

const workspace = { decode: decodeWorkspaceData }
export const queryTaskWorkspace = (projectId?: string) =>
  requestPublicApi('/v1/task-workspace/query', { method: 'POST', payload: projectId ? { projectId } : {}, ...workspace })
export const createProject = (project: Json) => requestPublicApi('/v1/projects', { method: 'POST', payload: project, ...workspace })
export const updateProject = (projectId: string, p: { name: string; workspacePath: string; basePrompt: string }) =>
  requestPublicApi(`/v1/projects/${enc(projectId)}/update`, {
    method: 'POST',
    payload: { name: p.name, workspacePath: p.workspacePath, basePrompt: p.basePrompt },
    ...workspace,
  })
export const deleteProject = (projectId: string) =>
  requestPublicApi(`/v1/projects/${enc(projectId)}/delete`, { method: 'POST', ...workspace })
export const createTask = (task: Json) => requestPublicApi('/v1/tasks', { method: 'POST', payload: task, ...workspace })
export const updateTask = (taskId: string, t: { title: string; prompt: string }) =>
  requestPublicApi(`/v1/tasks/${enc(taskId)}/update`, { method: 'POST', payload: { title: t.title, prompt: t.prompt }, ...workspace })
const taskAction = (action: 'delete' | 'queue' | 'complete') => (taskId: string) =>
  requestPublicApi(`/v1/tasks/${enc(taskId)}/${action}`, { method: 'POST', ...workspace })
export const deleteTask = taskAction('delete')
export const queueTask = taskAction('queue')
export const completeTask = taskAction('complete')
