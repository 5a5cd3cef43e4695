import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const uiRoot = path.resolve(here, '../..')
export const repoRoot = path.resolve(uiRoot, '..')
// CTest passes these; by hand the defaults are ui/dist and the ui build folder.
export const distDir = process.env.TIDEWELL_UI_DIST ?? path.join(uiRoot, 'dist')
export const sidecarBinary = process.env.TIDEWELL_SIDECAR_BINARY ?? path.join(repoRoot, 'build/ui/binaries/tidewell-ai-sidecar')
export const artifactsDir = process.env.TIDEWELL_UI_ARTIFACTS ?? path.join(repoRoot, 'build/ui/ui-e2e')
export const webSiteHost = process.env.TIDEWELL_WEB_SITE_HOST ?? path.join(repoRoot, 'build/ui/binaries/web_site_host')
export const modelCommandHost = process.env.TIDEWELL_MODEL_COMMAND_HOST ?? path.join(repoRoot, 'build/ui/binaries/model_command_host')
export const chromiumPath = process.env.TIDEWELL_CHROMIUM ?? '/usr/bin/chromium'

// The sidecar's fixed port, which the page's API client addresses, and the built-in web site's
// port, whose origin the sidecar counts as internal. Both are product ports: the run holds the
// product-ports lock (see the test:e2e script).
export const SIDECAR_PORT = 18080
export const SITE_PORT = 1421
export const siteUrl = (query: string) => `http://127.0.0.1:${SITE_PORT}/index.html${query}`
