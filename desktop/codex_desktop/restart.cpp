#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/process.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::codex_desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kStateFailedCode = "CODEX_CONNECTION_STATE_FAILED";

unexpected<CodexRestartFailure> restart_fail(std::string_view code, std::string_view message) {
  return unexpected<CodexRestartFailure>(restart_failure(code, message));
}

bool contains(const std::vector<pid_t>& list, pid_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

// Port 9333 free again: no listener and nothing accepting connections.
Result<bool> port_released(CodexDesktopDriver& driver) {
  auto listeners = driver.inspector().listener_pids_on_port();
  if (!listeners) return fail(listeners.error());
  return listeners->empty() && !driver.port_is_open();
}

}  // namespace

OrderedJson CodexRestartAccepted::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["accepted"] = accepted;
  j["state"] = std::string(connection_state_text(state));
  return j;
}

std::string quit_apple_script(std::string_view bundle_identifier) {
  std::string quoted = "\"";
  for (char c : bundle_identifier) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    if (c == '\n' || c == '\r') continue;  // a statement stays on one line
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return "tell application id " + quoted + " to quit";
}

std::vector<const RestartProcessSnapshot*> ordered_snapshot_processes(const CodexRestartSnapshot& snapshot) {
  std::vector<const RestartProcessSnapshot*> ordered;
  for (const auto& p : snapshot.processes) ordered.push_back(&p);
  std::stable_sort(ordered.begin(), ordered.end(), [](const RestartProcessSnapshot* a, const RestartProcessSnapshot* b) {
    int ma = a->is_main ? 1 : 0;
    int mb = b->is_main ? 1 : 0;
    if (ma != mb) return ma < mb;
    return a->pid < b->pid;
  });
  return ordered;
}

Result<CodexRestartSnapshot> capture_restart_snapshot(CodexDesktopDriver& driver) {
  auto& inspector = driver.inspector();
  auto mains = inspector.codex_main_pids();
  if (!mains) return fail(mains.error());
  auto listeners = inspector.listener_pids_on_port();
  if (!listeners) return fail(listeners.error());
  if (!listeners->empty() && mains->empty()) return fail("监听进程缺少 Codex 主进程");
  CodexRestartSnapshot snapshot;
  for (pid_t pid : *mains) {
    auto captured = inspector.capture_process_snapshot(pid, true, contains(*listeners, pid), {pid});
    if (!captured) return fail(captured.error());
    snapshot.processes.push_back(std::move(*captured));
  }
  for (pid_t pid : *listeners) {
    if (contains(*mains, pid)) continue;
    auto chain = inspector.process_parent_chain_to_main(pid, *mains);
    if (!chain) return fail(chain.error());
    if (!*chain) return fail("监听进程不属于 Codex 主进程");
    auto captured = inspector.capture_process_snapshot(pid, false, true, std::move(**chain));
    if (!captured) return fail(captured.error());
    snapshot.processes.push_back(std::move(*captured));
  }
  snapshot.listener_pids = *listeners;
  if (auto valid = inspector.validate_snapshot_listener_set(snapshot); !valid) return fail(valid.error());
  return snapshot;
}

Result<bool> wait_for_snapshot_exit(CodexDesktopDriver& driver, const CodexRestartSnapshot& snapshot) {
  const auto deadline = Clock::now() + driver.settings().exit_wait;
  while (Clock::now() < deadline) {
    auto live = driver.inspector().live_snapshot_processes(snapshot);
    if (!live) return fail(live.error());
    if (live->empty()) return true;
    std::this_thread::sleep_for(driver.settings().poll_interval);
  }
  auto live = driver.inspector().live_snapshot_processes(snapshot);
  if (!live) return fail(live.error());
  return live->empty();
}

Status signal_snapshot_processes(CodexDesktopDriver& driver, const CodexRestartSnapshot& snapshot, int signal) {
  if (signal != SIGTERM && signal != SIGKILL) return fail("Codex 重启信号不在允许范围");
  if (snapshot.processes.empty()) return {};
  auto& inspector = driver.inspector();
  for (const RestartProcessSnapshot* process : ordered_snapshot_processes(snapshot)) {
    // Checked again right before each signal: a reused pid or a port taken over is never signalled.
    if (auto valid = inspector.validate_snapshot_listener_set(snapshot); !valid) return fail(valid.error());
    auto live = inspector.snapshot_process_is_live_and_matching(*process);
    if (!live) return fail(live.error());
    if (!*live) continue;
    auto sent = inspector.processes().send_signal(process->pid, signal);
    if (!sent) {
      if (sent.error().text == process::errno_text(ESRCH)) continue;
      if (sent.error().text == process::errno_text(EPERM)) return fail("没有权限结束已验证的官方 Codex 旧进程");
      return fail("结束已验证的官方 Codex 旧进程失败");
    }
  }
  return {};
}

expected<void, CodexRestartFailure> restart_codex_desktop(CodexDesktopDriver& driver) {
  const auto& settings = driver.settings();
  // 1-2: never touch a port that something else holds.
  auto probed = driver.probe_codex_cdp_state();
  if (probed.outcome == ProbeOutcome::process_check_failed) {
    return restart_fail(kStateFailedCode, "无法确认 Codex 连接进程身份，已停止重启。");
  }
  bool open = driver.port_is_open();
  if (probed.outcome == ProbeOutcome::untrusted_listener || (probed.outcome == ProbeOutcome::port_closed && open)) {
    return restart_fail("CODEX_CDP_PORT_IN_USE", "Codex 连接端口正被其它本机服务占用，Tidewell 未结束该进程。");
  }

  // 3: what may be acted on.
  auto snapshot = capture_restart_snapshot(driver);
  if (!snapshot) return restart_fail(kStateFailedCode, "无法建立 Codex 重启进程快照，已停止重启。");

  // 4-7: quit, then TERM, then KILL, each followed by a bounded wait.
  auto quit = program_request(settings.osascript_program, {"-e", quit_apple_script(settings.bundle_identifier)},
                               settings.program_time_limit);
  (void)driver.inspector().runner().run(quit);
  auto exited = wait_for_snapshot_exit(driver, *snapshot);
  if (!exited) return restart_fail(kStateFailedCode, "Codex 正常退出后的进程身份发生变化，已停止重启。");
  if (!*exited) {
    if (auto sent = signal_snapshot_processes(driver, *snapshot, SIGTERM); !sent) {
      return restart_fail("CODEX_RESTART_FAILED", sent.error().text);
    }
    exited = wait_for_snapshot_exit(driver, *snapshot);
    if (!exited) return restart_fail(kStateFailedCode, "Codex TERM 后的进程身份发生变化，已停止重启。");
    if (!*exited) {
      if (auto sent = signal_snapshot_processes(driver, *snapshot, SIGKILL); !sent) {
        return restart_fail("CODEX_RESTART_FAILED", sent.error().text);
      }
      exited = wait_for_snapshot_exit(driver, *snapshot);
      if (!exited) return restart_fail(kStateFailedCode, "Codex KILL 后的进程身份发生变化，已停止重启。");
      if (!*exited) return restart_fail("CODEX_RESTART_FAILED", "官方旧 Codex 进程在受限 SIGKILL 后仍未退出。");
    }
  }

  // 8: the port released.
  const auto port_deadline = Clock::now() + settings.port_release_wait;
  bool released = false;
  while (Clock::now() < port_deadline) {
    auto free = port_released(driver);
    if (!free) return restart_fail(kStateFailedCode, "无法确认旧 Codex 监听进程退出，已停止重启。");
    if (*free) {
      released = true;
      break;
    }
    std::this_thread::sleep_for(settings.poll_interval);
  }
  if (!released) {
    auto free = port_released(driver);
    if (!free) return restart_fail(kStateFailedCode, "无法确认旧 Codex 监听进程退出，已停止重启。");
    if (!*free) return restart_fail("CODEX_CDP_PORT_IN_USE", "Codex 退出后连接端口仍被占用，Tidewell 已停止重启。");
  }

  // 9: relaunch with remote debugging on the loopback port only.
  const std::string port = std::to_string(settings.port);
  auto launch = program_request(settings.open_program,
                                  {"-na", settings.app_bundle_path, "--args",
                                   "--remote-debugging-address=" + settings.loopback,
                                   "--remote-debugging-port=" + port,
                                   "--remote-allow-origins=http://" + settings.loopback + ":" + port},
                                  settings.program_time_limit);
  auto launched = driver.inspector().runner().run(launch);
  if (!launched) return restart_fail("CODEX_RESTART_FAILED", "无法启动 Codex Desktop。");
  if (launched->timed_out || !launched->status.success()) {
    return restart_fail("CODEX_RESTART_FAILED", "系统未能启动 Codex Desktop。");
  }

  // 10: the page ready.
  const auto page_deadline = Clock::now() + settings.page_wait;
  while (Clock::now() < page_deadline) {
    auto ready = driver.probe_codex_cdp();
    if (!ready) {
      if (ready.error().text.find(kStateFailedCode) != std::string::npos) {
        return restart_fail(kStateFailedCode, "无法确认 Codex 连接进程身份，已停止重启。");
      }
      return restart_fail("CODEX_CDP_PORT_IN_USE", "Codex 连接端口出现未知监听者，已停止重启。");
    }
    if (*ready) return {};
    std::this_thread::sleep_for(settings.poll_interval);
  }
  return restart_fail("CODEX_RESTART_TIMEOUT", "Codex 已启动，但未在限定时间内建立 Tidewell 连接。");
}

Result<CodexRestartAccepted> begin_restart(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                           std::shared_ptr<void> keep_alive) {
  auto gate = runtime.execution_gate.lock();
  if (!gate) return fail(std::string(kGatePoisonedText));
  CodexDesktopDriver& driver = *runtime.driver;
  auto probed = driver.probe_codex_cdp_state();
  if (probed.outcome == ProbeOutcome::process_check_failed) return fail(std::string(kProcessCheckFailedText));
  auto running = driver.tasks().has_running_task();
  if (!running) return fail(running.error());
  if (*running) return fail("存在执行中的任务，当前不能重启 Codex（错误码：CODEX_RESTART_TASK_ACTIVE）");
  bool open = driver.port_is_open();
  if (probed.outcome == ProbeOutcome::untrusted_listener || (probed.outcome == ProbeOutcome::port_closed && open)) {
    return fail("Codex 连接端口正被其它本机服务占用（错误码：CODEX_CDP_PORT_IN_USE）");
  }
  {
    auto failure = runtime.last_restart_failure.lock();
    if (!failure) return fail("保存 Codex 重启状态失败（错误码：CODEX_CONNECTION_STATE_FAILED）");
    bool expected_idle = false;
    if (!runtime.restart_in_progress.compare_exchange_strong(expected_idle, true, std::memory_order_acq_rel)) {
      return fail("Codex 已在重启中（错误码：CODEX_RESTART_IN_PROGRESS）");
    }
    (*failure)->reset();
  }
  try {
    std::thread([&runtime, sink, keep_alive = std::move(keep_alive)]() {
      ::pthread_setname_np(::pthread_self(), "tidewell-codex-");  // the full name exceeds 15 bytes
      auto restarted = restart_codex_desktop(*runtime.driver);
      if (!restarted) {
        if (auto failure = runtime.last_restart_failure.lock()) **failure = restarted.error();
        (void)sink(app_core::desktop_error_code_or_fallback(restarted.error().code),
                   app_core::DesktopOperation::restart_codex_desktop);
      }
      runtime.restart_in_progress.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    runtime.restart_in_progress.store(false, std::memory_order_release);
    return fail("无法启动 Codex 重启后台任务（错误码：CODEX_RESTART_FAILED）");
  }
  return CodexRestartAccepted{};
}

Result<CodexRestartAccepted> restart_codex_core(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                                std::shared_ptr<void> keep_alive) {
  auto accepted = begin_restart(runtime, sink, std::move(keep_alive));
  if (!accepted && accepted.error().has_code(kStateFailedCode)) {
    return fail(sink(app_core::DesktopErrorCode::CODEX_CONNECTION_STATE_FAILED, app_core::DesktopOperation::restart_codex));
  }
  return accepted;
}

Result<CodexRestartAccepted> restart_codex_core(const framework::AppHandle& app) {
  return restart_codex_core(runtime_of(app), app_error_sink(app), std::make_shared<framework::AppHandle>(app));
}

}  // namespace tw::codex_desktop
