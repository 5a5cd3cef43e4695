// The public HTTP API as the page uses it: the client and every group of routes, each group in its
// own module beside the shapes of its answers. Views and stores import from here.

export * from './apiClient'
export * from './api/accessTokens'
export * from './api/apiDescription'
export * from './api/codex'
export * from './api/modelRecords'
export * from './api/myApps'
export * from './api/taskWorkspace'
export * from './api/models'
