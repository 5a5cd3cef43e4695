import type { RouteRecordRaw } from 'vue-router'

export type HubRouteName =
  | 'VoicePolishDictionary'
  | 'VoicePolish'
  | 'TextPolish'
  | 'ShortcutBinding'
  | 'SessionManage'
  | 'TaskManage'
  | 'Permission'
  | 'ModelManage'
  | 'MyApp'
  | 'HttpApiDoc'
  | 'Settings'

export const routeTitles: Record<HubRouteName, string> = {
  VoicePolishDictionary: '词典列表',
  VoicePolish: '语音转文字润色',
  TextPolish: '润色',
  ShortcutBinding: '快捷键绑定',
  SessionManage: '会话管理',
  TaskManage: '任务管理',
  Permission: '权限管理',
  ModelManage: '模型管理',
  MyApp: '我的应用',
  HttpApiDoc: 'HTTP API 文档',
  Settings: '系统设置',
}

// How the content area holds a view: edge to edge, a fixed inner margin, or a scrolling one.
export type ContentFit = 'fill' | 'fixed' | 'scroll'

const route = (path: string, name: HubRouteName, component: RouteRecordRaw['component'], fit: ContentFit = 'scroll'): RouteRecordRaw => ({
  path,
  name,
  component: component!,
  meta: { title: routeTitles[name], fit },
})

export const hubRoutes: RouteRecordRaw[] = [
  { path: '/', redirect: '/voice-polish' },
  route('/voice-polish/dictionary', 'VoicePolishDictionary', () => import('../views/VoicePolishDictionaryView.vue')),
  route('/voice-polish', 'VoicePolish', () => import('../views/VoicePolishView.vue')),
  route('/text-polish', 'TextPolish', () => import('../views/TextPolishView.vue')),
  route('/shortcut-binding', 'ShortcutBinding', () => import('../views/ShortcutBindingView.vue')),
  route('/session-manage', 'SessionManage', () => import('../views/SessionManageView.vue'), 'fill'),
  route('/task-manage', 'TaskManage', () => import('../views/TaskManageView.vue'), 'fixed'),
  route('/permission', 'Permission', () => import('../views/PermissionView.vue')),
  route('/model-manage', 'ModelManage', () => import('../views/ModelManageView.vue')),
  route('/my-app', 'MyApp', () => import('../views/MyAppView.vue')),
  route('/http-api-doc', 'HttpApiDoc', () => import('../views/HttpApiDocView.vue')),
  route('/settings', 'Settings', () => import('../views/SettingsView.vue')),
  { path: '/:pathMatch(.*)*', redirect: '/voice-polish' },
]

// The names the desktop's "hub-switch-view" event uses; my apps has none.
export const hubViewNames: Record<string, HubRouteName> = {
  voicePolish: 'VoicePolish',
  textPolish: 'TextPolish',
  shortcutBinding: 'ShortcutBinding',
  sessionManage: 'SessionManage',
  taskManage: 'TaskManage',
  permission: 'Permission',
  modelManage: 'ModelManage',
  httpApiDoc: 'HttpApiDoc',
  settings: 'Settings',
  dictionary: 'VoicePolishDictionary',
}

export interface SidebarEntry {
  label: string
  route: HubRouteName
}

export const sidebarEntries: SidebarEntry[] = [
  { label: '语音转文字润色', route: 'VoicePolish' },
  { label: '润色', route: 'TextPolish' },
  { label: '快捷键绑定', route: 'ShortcutBinding' },
  { label: '会话管理', route: 'SessionManage' },
  { label: '任务管理', route: 'TaskManage' },
  { label: '权限管理', route: 'Permission' },
  { label: '模型管理', route: 'ModelManage' },
  { label: '我的应用', route: 'MyApp' },
]

export function isEntryActive(entry: HubRouteName, current: string | symbol | null | undefined): boolean {
  return current === entry || (entry === 'VoicePolish' && current === 'VoicePolishDictionary')
}
