/*
 * Turns an error code and an operation name into one user-facing sentence and, when a data
 * directory is known, one JSON line in a local log. Both inputs are first mapped onto fixed
 * tables, so text from a caller that matches no entry reaches neither the sentence nor the log. A
 * fresh ID goes into both outputs, which lets a reported message be matched to its log line. File
 * problems are not reported: the caller gets the same sentence whether or not the line was
 * written. Rotation and appending share one process-wide mutex.
 */
#include "desktop/shell/base/desktop_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/crypto.hpp"
#include "common/time.hpp"

namespace tw::shell {

namespace {

// Lookup is an exact, case-sensitive scan from the top, so a repeated code would only ever yield
// its first row. Several codes may share one message; the code shown beside it still tells them
// apart. kFallbackErrorCode needs a row here, because record_desktop_error_in dereferences the
// message lookup without checking it.
constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
  {"DESKTOP_OPERATION_FAILED", "桌面操作失败，请稍后重试。"},
  {"PRIVATE_RPC_START_FAILED", "本机业务桥接启动失败。"},
  {"PRIVATE_RPC_SHUTDOWN_FAILED", "本机业务桥接停止失败。"},
  {"WEB_SERVER_START_FAILED", "内置 Web 服务启动失败。"},
  {"WEB_SERVER_SHUTDOWN_FAILED", "内置 Web 服务停止失败。"},
  {"SIDECAR_START_FAILED", "本机 AI 服务启动失败。"},
  {"SIDECAR_SHUTDOWN_FAILED", "本机 AI 服务停止失败。"},
  {"SIDECAR_TOKEN_STORE_FAILED", "本机 AI 服务初始化失败。"},
  {"SIDECAR_MODEL_RELOAD_FAILED", "本机 AI 服务模型目录刷新失败。"},
  {"MODEL_LIST_FAILED", "读取模型配置失败。"},
  {"MODEL_CATALOG_LOAD_FAILED", "读取模型配置失败。"},
  {"MODEL_SAVE_FAILED", "保存模型配置失败。"},
  {"MODEL_DELETE_FAILED", "删除模型配置失败。"},
  {"MODEL_CONFIG_INVALID", "模型配置无效。"},
  {"MODEL_API_KEY_REQUIRED", "模型凭据缺失。"},
  {"MODEL_CREDENTIAL_UNAVAILABLE", "模型凭据不可用。"},
  {"MODEL_CONNECTION_FAILED", "无法连接模型服务。"},
  {"MODEL_UPSTREAM_AUTH_FAILED", "模型服务鉴权失败。"},
  {"MODEL_UPSTREAM_RESPONSE_INVALID", "模型服务响应无效。"},
  {"MODEL_UPSTREAM_CONTRACT_INVALID", "模型服务响应无效。"},
  {"MODEL_TEST_CLIENT_UNAVAILABLE", "模型测试服务不可用。"},
  {"MODEL_TEST_INTERNAL_FAILED", "模型连通性测试失败。"},
  {"TASK_CREATE_FAILED", "创建任务失败。"},
  {"TASK_QUEUE_FAILED", "任务入队失败。"},
  {"TASK_ACCEPTANCE_FAILED", "更新任务验收状态失败。"},
  {"TASK_EXECUTION_FAILED", "任务执行失败。"},
  {"TASK_FAILURE_PERSIST_FAILED", "保存任务失败状态失败。"},
  {"TASK_INCREMENTAL_READ_FAILED", "读取任务增量状态失败。"},
  {"TASK_WORKSPACE_LOAD_FAILED", "读取任务工作区失败。"},
  {"TASK_PROJECT_CREATE_FAILED", "创建任务项目失败。"},
  {"TASK_PROJECT_UPDATE_FAILED", "更新任务项目失败。"},
  {"TASK_PROJECT_DELETE_FAILED", "删除任务项目失败。"},
  {"TASK_DISPATCH_CAS_MISSED", "任务领取暂未成功。"},
  {"TASK_DISPATCH_QUEUE_LIST_FAILED", "任务调度同步失败。"},
  {"TASK_DISPATCH_RUNNING_LIST_FAILED", "任务调度同步失败。"},
  {"RUNNING_RECOVERY_LIST_FAILED", "恢复运行中任务失败。"},
  {"TURN_START_ID_UNCERTAIN", "任务启动状态待确认。"},
  {"TURN_START_RESPONSE_UNCERTAIN", "任务启动状态待确认。"},
  {"TURN_BIND_UNCERTAIN", "任务启动状态待确认。"},
  {"TURN_NOTIFICATION_UNCERTAIN", "任务运行状态待确认。"},
  {"TURN_TERMINAL_PERSIST_RETRY", "保存任务终态失败，将重试。"},
  {"RECONCILE_RETRY", "任务状态同步失败，将重试。"},
  {"RECONCILE_AMBIGUOUS_TURNS", "任务状态存在多个候选，暂无法同步。"},
  {"RECONCILE_EMPTY_THREAD_CONFIRMED", "任务线程为空，已确认无法恢复。"},
  {"RECONCILE_EMPTY_THREAD_PERSIST_FAILED", "保存空线程确认状态失败。"},
  {"RECONCILE_TERMINAL_PERSIST_FAILED", "保存任务同步状态失败。"},
  {"RECONCILE_MISSING_PERSIST_FAILED", "保存任务同步状态失败。"},
  {"RECONCILE_UNRECOVERABLE_PERSIST_FAILED", "保存任务同步状态失败。"},
  {"RECONCILE_CIRCUIT_BREAK_PERSIST_FAILED", "保存任务同步状态失败。"},
  {"CODEX_NOT_CONNECTED", "Codex 尚未建立本机连接。"},
  {"CODEX_CONNECTION_STATE_FAILED", "无法确认 Codex 连接进程状态。"},
  {"CODEX_SEND_UNCERTAIN", "任务发送结果无法确认。"},
  {"CODEX_RESTART_FAILED", "Codex 重启失败。"},
  {"CODEX_RESTART_TIMEOUT", "等待 Codex 重启超时。"},
  {"CODEX_CDP_PORT_IN_USE", "Codex 连接端口被占用。"},
  {"CODEX_CDP_CONNECT_FAILED", "连接 Codex 主页面失败。"},
  {"CODEX_CDP_TARGET_INVALID", "Codex 主页面地址无效。"},
  {"CODEX_CDP_TARGET_CHECK_FAILED", "验证 Codex 主页面失败。"},
  {"CODEX_CDP_PROTOCOL_FAILED", "Codex 页面协议交互失败。"},
  {"CODEX_CDP_INPUT_INVALID", "Codex 任务输入无效。"},
  {"CODEX_CDP_PROMPT_TOO_LARGE", "Codex 任务内容超过上限。"},
  {"CODEX_CDP_NEW_CHAT_FAILED", "Codex 新会话导航失败。"},
  {"CODEX_CDP_WORKSPACE_SWITCH_FAILED", "Codex 工作空间切换失败。"},
  {"CODEX_CDP_COMPOSER_NOT_READY", "Codex 输入框尚未就绪。"},
  {"CODEX_CDP_COMPOSER_WRITE_FAILED", "Codex 输入框写入失败。"},
  {"CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex 附件上传入口不可用。"},
  {"CODEX_CDP_ATTACHMENT_INVALID", "任务图片附件无效。"},
  {"CODEX_CDP_ATTACHMENT_WRITE_FAILED", "写入任务图片附件失败。"},
  {"CODEX_CDP_SUBMISSION_PERSIST_FAILED", "保存 Codex 提交阶段失败。"},
  {"CDP_SUBMISSION_RECOVERY_LOAD_FAILED", "读取 Codex 提交恢复状态失败。"},
};

// An operation name missing from this list is logged as kFallbackOperation, so a new operation has
// to be added here to show up under its own name.
constexpr std::string_view kOperations[] = {
    "list_private_models", "save_private_model", "delete_private_model", "sidecar_model_catalog_reload",
    "test_private_model", "load_session_workspace_data", "create_session_project", "update_session_project",
    "delete_session_project", "create_session_task", "queue_session_task", "complete_session_task",
    "app_setup", "codex_task", "restart_codex_desktop", "get_codex_connection", "restart_codex", "app_exit",
};

// 2 MiB (2 * 1024 * 1024).
constexpr std::uint64_t kRotateAtBytes = 2'097'152;
// 14 days (14 * 86,400 seconds).
constexpr std::int64_t kPreviousLogMaxAgeSeconds = 1'209'600;

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so errors can be recorded even during early start-up.
std::mutex& log_write_lock() {
  static std::mutex lock;
  return lock;
}

// The result has to include the surrounding quotes, since the caller joins it straight after a
// colon and adds none.
std::string json_escape(std::string_view s) {
  return dump_json(Json(std::string(s)));
}

void append_line(const std::filesystem::path& file, const std::string& line) {
  // O_NOFOLLOW makes the open fail if the log name is itself a symbolic link, and the line is then
  // dropped. Mode 0600 matters only when this call creates the file; an existing file keeps its
  // permissions.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may accept only part of the line, so the loop resumes at the first unwritten byte. An
  // interrupted call is retried; any other error, or a zero count, ends the attempt and can leave
  // a partial line.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::optional<std::string_view> desktop_error_message(std::string_view code) {
  for (const auto& [c, m] : kCodes)
    if (c == code) return m;
  return std::nullopt;
}

// Returns the table's own view rather than the argument, so the result stays valid after the
// caller's string is gone.
std::string_view canonical_error_code(std::string_view code) {
  for (const auto& [c, m] : kCodes)
    if (c == code) return c;
  return kFallbackErrorCode;
}

std::string_view canonical_operation(std::string_view operation) {
  for (auto op : kOperations)
    if (op == operation) return op;
  return kFallbackOperation;
}

// A null app handle or a failed directory lookup leaves dir empty; the message is then still
// produced, but nothing is logged.
std::string record_desktop_error(const framework::AppHandle& app, std::string_view code,
                                 std::string_view operation) {
  std::optional<std::filesystem::path> dir;
  if (app) {
    if (auto d = app.app_data_dir()) dir = *d;
  }
  return record_desktop_error_in(dir, code, operation);
}

std::string record_desktop_error_in(const std::optional<std::filesystem::path>& app_data_dir,
                                    std::string_view code, std::string_view operation) {
  namespace fs = std::filesystem;
  const std::string diagnostic_id = crypto::uuid_v4();
  const std::string_view canonical = canonical_error_code(code);
  // Dereferencing is valid only because canonical is either a code found in kCodes or the
  // fallback, which must be listed there too.
  const std::string_view message = *desktop_error_message(canonical);
  const std::string_view op = canonical_operation(operation);
  std::string text = std::string(message) + "（错误码：" + std::string(canonical) + "，诊断 ID：" + diagnostic_id + "）";
  if (!app_data_dir) return text;

  // Members in alphabetical order, written compactly; only fixed texts and the ID are recorded.
  std::string line = "{\"code\":" + json_escape(canonical) + ",\"diagnosticId\":" + json_escape(diagnostic_id) +
                     ",\"errorSummary\":" + json_escape(message) + ",\"operation\":" + json_escape(op) +
                     ",\"timestampMs\":" + std::to_string(time::now_epoch_millis()) + "}\n";

  // Held until return, so no other thread can rotate the file between the size check and the
  // append. The line was built before locking, so concurrent entries may land slightly out of
  // timestamp order.
  std::lock_guard lk(log_write_lock());
  const fs::path logs = *app_data_dir / "logs";
  // create_directories returns true only when it made something new, so a logs directory that
  // already exists keeps its current mode.
  std::error_code ec;
  // Diagnostics stay private to the user.
  if (fs::create_directories(logs, ec)) ::chmod(logs.c_str(), 0700);
  // ec is tested first because the is_directory call overwrites it.
  if (ec || !fs::is_directory(logs, ec)) return text;
  const fs::path current = logs / "desktop-errors.log";
  const fs::path previous = logs / "desktop-errors.log.1";

  struct stat st {};
  // This age check runs on each logged error, whether or not a rotation follows. A missing file
  // makes lstat fail and skips the block.
  if (::lstat(previous.c_str(), &st) == 0) {
    // Compared at nanosecond precision: exactly 14 days is not yet too old, and a modification
    // time in the future keeps the file.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now) - mtime;
    if (age > std::chrono::seconds(kPreviousLogMaxAgeSeconds)) fs::remove(previous, ec);
  }
  // Size is checked before appending, so the file can pass the limit by one line: at 2,097,151
  // bytes the line is still added, and the next call rotates.
  if (::lstat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kRotateAtBytes) {
    fs::remove(previous, ec);
    // Only one older log is kept. The result is ignored: if the rename fails, the new line simply
    // goes onto the existing file, while after a success append_line creates a new one.
    fs::rename(current, previous, ec);
  }
  append_line(current, line);
  return text;
}

}  // namespace tw::shell
