// The toolbar popup: checks the service, obtains and verifies the App access token, lets the
// user choose the task project and starts the picker in the current tab.

/** @param {string} id */
const $ = (id) => document.getElementById(id)

const ui = {
  badge: $('statusBadge'),
  healthButton: /** @type {HTMLButtonElement} */ ($('checkHealthButton')),
  healthText: $('healthText'),
  token: /** @type {HTMLInputElement} */ ($('tokenInput')),
  eye: /** @type {HTMLButtonElement} */ ($('toggleTokenButton')),
  tokenButton: /** @type {HTMLButtonElement} */ ($('requestTokenButton')),
  projects: /** @type {HTMLSelectElement} */ ($('projectSelect')),
  projectsButton: /** @type {HTMLButtonElement} */ ($('loadProjectsButton')),
  start: /** @type {HTMLButtonElement} */ ($('startPickerButton')),
  message: $('messageText'),
}

let verified = false

const errorText = (error, fallback) => (error && error.message) || fallback

async function callBackground(type, payload) {
  const message = payload === undefined ? { type } : { type, payload }
  const reply = await chrome.runtime.sendMessage(message)
  if (reply && typeof reply === 'object' && !Array.isArray(reply) && reply.error) throw new Error(String(reply.error))
  return reply
}

function setMessage(text) {
  ui.message.textContent = text
}

function setVerified(value) {
  verified = value
  if (verified) ui.badge.textContent = '已授权'
  updateTokenButton()
}

function updateTokenButton() {
  ui.tokenButton.disabled = verified
  ui.tokenButton.textContent = verified ? '授权码可用' : '获取授权码'
}

function updateStartButton() {
  ui.start.disabled = !ui.projects.value
}

function setOnlyOption(text, value = '') {
  ui.projects.replaceChildren(new Option(text, value, true, true))
}

function saveSettings() {
  return callBackground('QUORLINK_SAVE_SETTINGS', { accessToken: ui.token.value, projectId: ui.projects.value })
}

async function checkHealth() {
  ui.healthButton.disabled = true
  try {
    await callBackground('QUORLINK_CHECK_HEALTH')
    ui.healthText.textContent = 'tidewell 已打开，可以请求授权码并创建任务。'
    ui.badge.textContent = verified ? '已授权' : '已连接'
    return true
  } catch (error) {
    ui.healthText.textContent = errorText(error, '请先打开 tidewell。')
    ui.badge.textContent = '未连接'
    return false
  } finally {
    ui.healthButton.disabled = false
  }
}

async function verify() {
  await saveSettings()
  await callBackground('QUORLINK_VERIFY_ACCESS_TOKEN')
  setVerified(true)
}

async function loadProjects() {
  ui.projectsButton.disabled = true
  const remembered = ui.projects.value
  try {
    if (!verified) await verify()
    const projects = await callBackground('QUORLINK_LIST_PROJECTS')
    const list = Array.isArray(projects) ? projects : []
    if (list.length === 0) {
      setOnlyOption('请先在 tidewell 创建项目')
      updateStartButton()
      return
    }
    const options = list.map((project) => new Option(`${project.name} · ${project.workspacePath}`, String(project.id)))
    ui.projects.replaceChildren(...options)
    const keep = options.find((option) => option.value === remembered)
    ui.projects.value = keep ? keep.value : options[0].value
    await saveSettings()
    updateStartButton()
    setMessage('项目已读取，发送标注时会在该项目中创建任务。')
  } catch (error) {
    setOnlyOption('项目读取失败，请重试')
    updateStartButton()
    const text = errorText(error, '读取项目失败。')
    setMessage(verified ? `授权码可用，但项目读取失败：${text}` : text)
  } finally {
    ui.projectsButton.disabled = false
    updateTokenButton()
  }
}

async function requestToken() {
  if (verified) {
    setMessage('当前授权码可用，无需重新获取。')
    return
  }
  ui.tokenButton.disabled = true
  try {
    const reply = await callBackground('QUORLINK_REQUEST_ACCESS_TOKEN')
    ui.token.value = reply.accessToken
    setMessage('授权码已保存，可以读取项目并开始选择元素。')
    setVerified(true)
    await loadProjects()
  } catch (error) {
    verified = false
    setMessage(errorText(error, '授权码申请失败。'))
  } finally {
    updateTokenButton()
  }
}

async function activeTab() {
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true })
  if (!tab || tab.id == null) throw new Error('未找到当前标签页')
  return tab
}

async function ensurePickerInjected(tabId) {
  try {
    await chrome.tabs.sendMessage(tabId, { type: 'TIDEWELL_PING' })
  } catch {
    await chrome.scripting.executeScript({ target: { tabId }, files: ['contentScript.js'] })
  }
}

async function startPicker() {
  if (!ui.projects.value) {
    setMessage('请先读取并选择任务项目。')
    return
  }
  ui.start.disabled = true
  ui.badge.textContent = '检测中'
  setMessage('正在检查 tidewell 连接...')
  try {
    await callBackground('QUORLINK_CHECK_HEALTH')
    ui.badge.textContent = '选择中'
    setMessage('请在页面里选择元素，填写描述后点击发送全部。')
    await saveSettings()
    const tab = await activeTab()
    await ensurePickerInjected(tab.id)
    await chrome.tabs.sendMessage(tab.id, { type: 'TIDEWELL_START_PICKER' })
    window.close()
  } catch (error) {
    ui.badge.textContent = '未连接'
    setMessage(errorText(error, '请先打开 tidewell 后再开始选择元素。'))
    updateStartButton()
  }
}

function toggleToken() {
  const show = ui.token.type === 'password'
  ui.token.type = show ? 'text' : 'password'
  const label = show ? '隐藏授权码' : '查看授权码'
  ui.eye.setAttribute('aria-label', label)
  ui.eye.title = label
}

async function init() {
  ui.healthButton.addEventListener('click', () => void checkHealth())
  ui.tokenButton.addEventListener('click', () => void requestToken())
  ui.projectsButton.addEventListener('click', () => void loadProjects())
  ui.start.addEventListener('click', () => void startPicker())
  ui.eye.addEventListener('click', toggleToken)
  ui.token.addEventListener('change', () => {
    setVerified(false)
    void saveSettings().catch((error) => setMessage(errorText(error, '保存插件设置失败')))
  })
  ui.projects.addEventListener('change', () => {
    updateStartButton()
    void saveSettings().catch((error) => setMessage(errorText(error, '保存插件设置失败')))
  })

  try {
    const settings = await callBackground('QUORLINK_GET_SETTINGS')
    ui.token.value = settings.accessToken || ''
    if (settings.projectId) setOnlyOption(`已保存项目：${settings.projectId}`, settings.projectId)
  } catch (error) {
    setMessage(errorText(error, '读取插件设置失败'))
  }
  updateStartButton()
  setVerified(false)
  await checkHealth()
  if (ui.token.value) {
    try {
      await verify()
      setMessage('授权码可用，可以读取项目。')
      await loadProjects()
    } catch (error) {
      setVerified(false)
      setMessage(errorText(error, '授权码校验失败。'))
    }
  }
}

void init()
