#pragma once
// The desktop's common error sink: a code becomes a fixed user message, the incident gets a fresh
// diagnostic ID and one JSON line in "desktop-errors.log". The raw error text of the failure never
// reaches the log or the returned text.
//
// Codes and operations are enumerations, so a code without a message is a compile error; codes
// that arrive at run time (carried by a failure) are mapped with `desktop_error_code_or_fallback`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::app_core {

// Each code with its user message.
#define TW_DESKTOP_ERROR_CODES(X) \
  X(DESKTOP_OPERATION_FAILED, "桌面操作失败，请稍后重试。") \
  X(PRIVATE_RPC_START_FAILED, "本机业务桥接启动失败。") \
  X(PRIVATE_RPC_SHUTDOWN_FAILED, "本机业务桥接停止失败。") \
  X(WEB_SERVER_START_FAILED, "内置 Web 服务启动失败。") \
  X(WEB_SERVER_SHUTDOWN_FAILED, "内置 Web 服务停止失败。") \
  X(SIDECAR_START_FAILED, "本机 AI 服务启动失败。") \
  X(SIDECAR_SHUTDOWN_FAILED, "本机 AI 服务停止失败。") \
  X(SIDECAR_TOKEN_STORE_FAILED, "本机 AI 服务初始化失败。") \
  X(SIDECAR_MODEL_RELOAD_FAILED, "本机 AI 服务模型目录刷新失败。") \
  X(MODEL_LIST_FAILED, "读取模型配置失败。") \
  X(MODEL_CATALOG_LOAD_FAILED, "读取模型配置失败。") \
  X(MODEL_SAVE_FAILED, "保存模型配置失败。") \
  X(MODEL_DELETE_FAILED, "删除模型配置失败。") \
  X(MODEL_CONFIG_INVALID, "模型配置无效。") \
  X(MODEL_API_KEY_REQUIRED, "模型凭据缺失。") \
  X(MODEL_CREDENTIAL_UNAVAILABLE, "模型凭据不可用。") \
  X(MODEL_CONNECTION_FAILED, "无法连接模型服务。") \
  X(MODEL_UPSTREAM_AUTH_FAILED, "模型服务鉴权失败。") \
  X(MODEL_UPSTREAM_RESPONSE_INVALID, "模型服务响应无效。") \
  X(MODEL_UPSTREAM_CONTRACT_INVALID, "模型服务响应无效。") \
  X(MODEL_TEST_CLIENT_UNAVAILABLE, "模型测试服务不可用。") \
  X(MODEL_TEST_INTERNAL_FAILED, "模型连通性测试失败。") \
  X(TASK_CREATE_FAILED, "创建任务失败。") \
  X(TASK_QUEUE_FAILED, "任务入队失败。") \
  X(TASK_ACCEPTANCE_FAILED, "更新任务验收状态失败。") \
  X(TASK_EXECUTION_FAILED, "任务执行失败。") \
  X(TASK_FAILURE_PERSIST_FAILED, "保存任务失败状态失败。") \
  X(TASK_INCREMENTAL_READ_FAILED, "读取任务增量状态失败。") \
  X(TASK_WORKSPACE_LOAD_FAILED, "读取任务工作区失败。") \
  X(TASK_PROJECT_CREATE_FAILED, "创建任务项目失败。") \
  X(TASK_PROJECT_UPDATE_FAILED, "更新任务项目失败。") \
  X(TASK_PROJECT_DELETE_FAILED, "删除任务项目失败。") \
  X(TASK_DISPATCH_CAS_MISSED, "任务领取暂未成功。") \
  X(TASK_DISPATCH_QUEUE_LIST_FAILED, "任务调度同步失败。") \
  X(TASK_DISPATCH_RUNNING_LIST_FAILED, "任务调度同步失败。") \
  X(RUNNING_RECOVERY_LIST_FAILED, "恢复运行中任务失败。") \
  X(TURN_START_ID_UNCERTAIN, "任务启动状态待确认。") \
  X(TURN_START_RESPONSE_UNCERTAIN, "任务启动状态待确认。") \
  X(TURN_BIND_UNCERTAIN, "任务启动状态待确认。") \
  X(TURN_NOTIFICATION_UNCERTAIN, "任务运行状态待确认。") \
  X(TURN_TERMINAL_PERSIST_RETRY, "保存任务终态失败，将重试。") \
  X(RECONCILE_RETRY, "任务状态同步失败，将重试。") \
  X(RECONCILE_AMBIGUOUS_TURNS, "任务状态存在多个候选，暂无法同步。") \
  X(RECONCILE_EMPTY_THREAD_CONFIRMED, "任务线程为空，已确认无法恢复。") \
  X(RECONCILE_EMPTY_THREAD_PERSIST_FAILED, "保存空线程确认状态失败。") \
  X(RECONCILE_TERMINAL_PERSIST_FAILED, "保存任务同步状态失败。") \
  X(RECONCILE_MISSING_PERSIST_FAILED, "保存任务同步状态失败。") \
  X(RECONCILE_UNRECOVERABLE_PERSIST_FAILED, "保存任务同步状态失败。") \
  X(RECONCILE_CIRCUIT_BREAK_PERSIST_FAILED, "保存任务同步状态失败。") \
  X(CODEX_NOT_CONNECTED, "Codex 尚未建立本机连接。") \
  X(CODEX_CONNECTION_STATE_FAILED, "无法确认 Codex 连接进程状态。") \
  X(CODEX_SEND_UNCERTAIN, "任务发送结果无法确认。") \
  X(CODEX_RESTART_FAILED, "Codex 重启失败。") \
  X(CODEX_RESTART_TIMEOUT, "等待 Codex 重启超时。") \
  X(CODEX_CDP_PORT_IN_USE, "Codex 连接端口被占用。") \
  X(CODEX_CDP_CONNECT_FAILED, "连接 Codex 主页面失败。") \
  X(CODEX_CDP_TARGET_INVALID, "Codex 主页面地址无效。") \
  X(CODEX_CDP_TARGET_CHECK_FAILED, "验证 Codex 主页面失败。") \
  X(CODEX_CDP_PROTOCOL_FAILED, "Codex 页面协议交互失败。") \
  X(CODEX_CDP_INPUT_INVALID, "Codex 任务输入无效。") \
  X(CODEX_CDP_PROMPT_TOO_LARGE, "Codex 任务内容超过上限。") \
  X(CODEX_CDP_NEW_CHAT_FAILED, "Codex 新会话导航失败。") \
  X(CODEX_CDP_WORKSPACE_SWITCH_FAILED, "Codex 工作空间切换失败。") \
  X(CODEX_CDP_COMPOSER_NOT_READY, "Codex 输入框尚未就绪。") \
  X(CODEX_CDP_COMPOSER_WRITE_FAILED, "Codex 输入框写入失败。") \
  X(CODEX_CDP_ATTACHMENT_INPUT_MISSING, "Codex 附件上传入口不可用。") \
  X(CODEX_CDP_ATTACHMENT_INVALID, "任务图片附件无效。") \
  X(CODEX_CDP_ATTACHMENT_WRITE_FAILED, "写入任务图片附件失败。") \
  X(CODEX_CDP_SUBMISSION_PERSIST_FAILED, "保存 Codex 提交阶段失败。") \
  X(CDP_SUBMISSION_RECOVERY_LOAD_FAILED, "读取 Codex 提交恢复状态失败。")

// Codes that callers name and the table has no message for: declared here, so that naming them is
// a decision, and recorded and returned as DESKTOP_OPERATION_FAILED.
#define TW_DESKTOP_FALLBACK_ERROR_CODES(X) \
  X(MY_APPS_INITIALIZE_FAILED) \
  X(PUBLIC_API_TUNNEL_INITIALIZE_FAILED) \
  X(MY_APPS_SHUTDOWN_FAILED) \
  X(PUBLIC_API_TUNNEL_SHUTDOWN_FAILED) \
  X(BROWSER_EXTENSION_DOWNLOAD_FAILED) \
  X(TASK_UPDATE_FAILED) \
  X(TASK_DELETE_FAILED) \
  X(RECONCILE_IDENTIFIERS_MISSING) \
  X(MODEL_CATALOG_LIST_FAILED) \
  X(APP_VOICE_PIPELINE_FAILED) \
  X(MACOS_CTRL_SHORTCUT_TAP_FAILED) \
  X(MACOS_CTRL_SHORTCUT_INPUT_MONITORING_MISSING)

// The operations a record names.
#define TW_DESKTOP_OPERATIONS(X) \
  X(list_private_models) \
  X(save_private_model) \
  X(delete_private_model) \
  X(sidecar_model_catalog_reload) \
  X(test_private_model) \
  X(load_session_workspace_data) \
  X(create_session_project) \
  X(update_session_project) \
  X(delete_session_project) \
  X(create_session_task) \
  X(queue_session_task) \
  X(complete_session_task) \
  X(app_setup) \
  X(codex_task) \
  X(restart_codex_desktop) \
  X(get_codex_connection) \
  X(restart_codex) \
  X(app_exit) \
  X(desktop_operation)

// Operations that callers name and the list lacks: recorded as "desktop_operation".
#define TW_DESKTOP_FALLBACK_OPERATIONS(X) \
  X(download_browser_extension_zip) \
  X(update_session_task) \
  X(delete_session_task) \
  X(list_public_model_catalog) \
  X(sidecar_background_start) \
  X(app_voice_shortcut) \
  X(app_voice_ipc) \
  X(macos_ctrl_only_shortcut_monitor)

enum class DesktopErrorCode : std::uint8_t {
#define TW_X(code, message) code,
  TW_DESKTOP_ERROR_CODES(TW_X)
#undef TW_X
#define TW_X(code) code,
  TW_DESKTOP_FALLBACK_ERROR_CODES(TW_X)
#undef TW_X
};

enum class DesktopOperation : std::uint8_t {
#define TW_X(op) op,
  TW_DESKTOP_OPERATIONS(TW_X)
#undef TW_X
#define TW_X(op) op,
  TW_DESKTOP_FALLBACK_OPERATIONS(TW_X)
#undef TW_X
};

// The code's own name, and the code and operation names a record carries.
std::string_view code_name(DesktopErrorCode code);
std::string_view recorded_code_name(DesktopErrorCode code);
std::string_view desktop_error_message(DesktopErrorCode code);
std::string_view operation_name(DesktopOperation operation);
std::string_view recorded_operation_name(DesktopOperation operation);

// The code of that name, or nothing.
std::optional<DesktopErrorCode> desktop_error_code_from(std::string_view name);
// The code of that name, else DESKTOP_OPERATION_FAILED: how a code carried by a failure is recorded.
DesktopErrorCode desktop_error_code_or_fallback(std::string_view name);
std::optional<DesktopOperation> desktop_operation_from(std::string_view name);

// Records and returns "message（错误码：CODE，诊断 ID：uuid）" with its code. Never fails.
Error record_desktop_error(const framework::AppHandle& app, DesktopErrorCode code, DesktopOperation operation);
// The same with the data directory given (none: nothing is written).
Error record_desktop_error_in(const std::optional<std::filesystem::path>& app_data_dir, DesktopErrorCode code,
                              DesktopOperation operation);

}  // namespace tw::app_core
