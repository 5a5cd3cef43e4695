import { createRouter, createWebHistory, type RouterHistory } from 'vue-router'
import { hubRoutes } from './routes'

export function createHubRouter(history: RouterHistory = createWebHistory('/')) {
  return createRouter({ history, routes: hubRoutes })
}
