/*
 * Turns the restart flag, the process list, the page probe and the last restart failure, all
 * reached through RuntimeCodexDesktop, into a status and into a gate for starting work.
 * connection_status picks the state and reason; get_codex_connection_core then withdraws the
 * restart offer while a task runs and passes state failures through the error sink.
 * execution_gate_refusal needs only the flag and the probe, and its empty result means work may
 * start. Both paths look at the restart flag before they touch the driver.
 */
#include "common/time.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/app_core/app_core.hpp"

namespace tw::codex_desktop {

namespace {

// Both texts below carry this code, so get_codex_connection_core recognises either one and returns
// what the sink gives instead.
constexpr std::string_view kStateFailedCode = "CODEX_CONNECTION_STATE_FAILED";
constexpr CodedText kMainPidsFailedText{"CODEX_CONNECTION_STATE_FAILED", "无法确认 Codex Desktop 主进程状态"};
constexpr CodedText kFailureLockText{"CODEX_CONNECTION_STATE_FAILED", "读取 Codex 重启状态失败"};

CodexConnectionStatus make_status(CodexConnectionState state, bool connected, bool running, bool can_restart,
                                  std::string_view code, std::string_view message, const std::string& checked_at) {
  return CodexConnectionStatus{state, connected, running, can_restart, std::string(code), std::string(message),
                               checked_at};
}

}  // namespace

std::string_view connection_state_text(CodexConnectionState state) {
  switch (state) {
    case CodexConnectionState::connected: return "connected";
    case CodexConnectionState::disconnected: return "disconnected";
    case CodexConnectionState::restarting: return "restarting";
    // Leaving the switch here gives a value outside the enumerators a text too, instead of running
    // off the end.
    case CodexConnectionState::blocked: break;
  }
  return "blocked";
}

OrderedJson CodexConnectionStatus::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["state"] = std::string(connection_state_text(state));
  j["connected"] = connected;
  j["desktopRunning"] = desktop_running;
  j["canRestart"] = can_restart;
  j["reasonCode"] = reason_code;
  j["message"] = message;
  // Epoch milliseconds as a string of digits, not a JSON number.
  j["checkedAt"] = checked_at;
  return j;
}

CodexRestartFailure restart_failure(std::string_view code, std::string_view message) {
  return CodexRestartFailure{std::string(code), std::string(message)};
}

RuntimeCodexDesktop& runtime_of(const framework::AppHandle& app) { return app.state<RuntimeCodexDesktop>(); }

ErrorSink app_error_sink(const framework::AppHandle& app) {
  // The handle is captured by value, so the sink can outlive the reference passed in.
  return [app](app_core::DesktopErrorCode code, app_core::DesktopOperation operation) {
    return app_core::record_desktop_error(app, code, operation);
  };
}

Result<CodexConnectionStatus> connection_status(RuntimeCodexDesktop& runtime) {
  using enum CodexConnectionState;
  const std::string checked_at = std::to_string(time::now_epoch_millis());
  if (runtime.restart_in_progress.load(std::memory_order_acquire)) {
    return make_status(restarting, false, false, false, "CODEX_RESTART_IN_PROGRESS",
                       "Codex 正在重启，连接恢复后即可创建和发送任务。", checked_at);
  }
  CodexDesktopDriver& driver = *runtime.driver;
  // Asked apart from the probe, whose outcome does not tell whether Codex runs when the port is
  // closed.
  auto mains = driver.inspector().codex_main_pids();
  if (!mains) return fail(kMainPidsFailedText);
  const bool found = !mains->empty();

  auto probed = driver.probe_codex_cdp_state();
  switch (probed.outcome) {
    case ProbeOutcome::page_not_ready:
      return make_status(disconnected, false, found, true, "CODEX_CDP_NOT_READY", "Codex 已启动，但任务页面尚未准备完成。",
                         checked_at);
    case ProbeOutcome::port_closed:
    case ProbeOutcome::untrusted_listener: {
      // port_closed also covers an HTTP connect failure or timeout, so the port is tried again. If
      // /json/version timed out but a plain connect now succeeds, something holds the port and the
      // status is blocked, with no restart offered.
      bool open = driver.port_is_open();
      if (open || probed.outcome == ProbeOutcome::untrusted_listener) {
        return make_status(blocked, false, found, false, "CODEX_CDP_PORT_IN_USE",
                           "Codex 连接端口正被其它本机服务占用，Tidewell 不会结束未知进程。", checked_at);
      }
      auto failure = runtime.last_restart_failure.lock();
      if (!failure) return fail(kFailureLockText);
      // One star opens the lock result, the next the guard, leaving the optional failure. Its
      // strings are copied into the status while the lock is held.
      if (**failure) {
        const CodexRestartFailure& f = ***failure;
        return make_status(blocked, false, found, true, f.code, f.message, checked_at);
      }
      if (found) {
        return make_status(disconnected, false, true, true, "CODEX_CDP_NOT_ENABLED",
                           "Codex 正在运行，但尚未建立 Tidewell 创建任务所需的本机连接。", checked_at);
      }
      return make_status(disconnected, false, false, true, "CODEX_DESKTOP_NOT_RUNNING",
                         "Codex 尚未运行，需要由 Tidewell 重新启动并建立本机连接。", checked_at);
    }
    case ProbeOutcome::ambiguous_page:
      return make_status(blocked, false, found, true, "CODEX_CDP_TARGET_AMBIGUOUS",
                         "检测到多个 Codex 主窗口，无法安全选择任务发送目标。", checked_at);
    case ProbeOutcome::process_check_failed:
      return fail(kProcessCheckFailedText);
    case ProbeOutcome::ready: break;
  }
  // Only ready arrives here. The probe has matched the listeners to a main process, so running is
  // true without consulting found. The old restart failure is dropped, or a later closed port
  // would report it again.
  auto failure = runtime.last_restart_failure.lock();
  if (!failure) return fail(kFailureLockText);
  (*failure)->reset();
  return make_status(connected, true, true, true, "CODEX_CONNECTED", "Codex 已连接，可以由 Codex Desktop 原生创建并发送任务。",
                     checked_at);
}

Result<CodexConnectionStatus> get_codex_connection_core(RuntimeCodexDesktop& runtime, const ErrorSink& sink) {
  auto status = connection_status(runtime);
  if (!status) {
    if (status.error().has_code(kStateFailedCode)) {
      return fail(sink(app_core::DesktopErrorCode::CODEX_CONNECTION_STATE_FAILED,
                       app_core::DesktopOperation::get_codex_connection));
    }
    return fail(status.error());
  }
  // Statuses that already forbid a restart skip the task store. With a running task, a connected
  // status stays connected, but canRestart turns false and the reason becomes
  // CODEX_RESTART_TASK_ACTIVE.
  if (status->can_restart) {
    auto running = runtime.driver->tasks().has_running_task();
    if (!running) return fail(running.error());
    if (*running) {
      status->can_restart = false;
      status->reason_code = "CODEX_RESTART_TASK_ACTIVE";
      status->message = "存在执行中的任务，当前不能重启 Codex。";
    }
  }
  return status;
}

Result<CodexConnectionStatus> get_codex_connection_core(const framework::AppHandle& app) {
  return get_codex_connection_core(runtime_of(app), app_error_sink(app));
}

// with_execution_start_gate calls this while holding execution_gate, so the check and the step it
// admits run under one lock.
std::optional<Error> execution_gate_refusal(RuntimeCodexDesktop& runtime, const ErrorSink& sink) {
  if (runtime.restart_in_progress.load(std::memory_order_acquire)) {
    return coded_error(kDesktopNotConnectedText);
  }
  auto probed = runtime.driver->probe_codex_cdp();
  if (!probed) {
    if (probed.error().has_code(kStateFailedCode)) {
      return sink(app_core::DesktopErrorCode::CODEX_CONNECTION_STATE_FAILED,
                  app_core::DesktopOperation::get_codex_connection);
    }
    return std::move(probed.error());
  }
  // False covers both a closed port and a page that is not ready.
  if (!*probed) return coded_error(kDesktopNotConnectedText);
  return std::nullopt;
}

}  // namespace tw::codex_desktop
