// The task workspace routes answer one aggregate: every live project with the tasks and sessions
// of the project asked for (task creation adds the new task's id).

import { listOf, maybe, optional, record, text, type Decoder } from '../decode'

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
