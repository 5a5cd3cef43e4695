/*
 * Restarts Codex in the background and reports how it went. A request is first checked under the
 * runtime's execution gate, then claims restart_in_progress and starts a detached thread, and the
 * caller gets its answer before the restart has run. The thread goes through the steps in a fixed
 * order, each relying on the snapshot and the exit flag left by those before it, and stops at the
 * first failure. That failure is stored in last_restart_failure and passed to the sink before the
 * flag is cleared, so the flag must be the last thing the thread writes.
 */
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::codex_desktop {

namespace {

constexpr std::string_view kStateFailedCode = "CODEX_CONNECTION_STATE_FAILED";
// Linux keeps 15 bytes of a thread's name; a longer one would show cut off.
constexpr char kRestartThreadName[] = "codex-restart";
// The size counts the closing zero byte: 13 characters make 14, and 16 is the limit for 15 visible
// bytes.
static_assert(sizeof kRestartThreadName <= 16);

unexpected<CodexRestartFailure> restart_fail(std::string_view code, std::string_view message) {
  return unexpected<CodexRestartFailure>(restart_failure(code, message));
}

bool contains(const std::vector<pid_t>& list, pid_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

OrderedJson CodexRestartAccepted::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["accepted"] = accepted;
  j["state"] = std::string(connection_state_text(state));
  return j;
}

// Builds the statement with the identifier as a quoted AppleScript literal. Quotes and backslashes
// get a backslash in front, so a"b becomes "a\"b" and cannot end the literal early.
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

// Puts helpers first in pid order and main processes last: a main 100 with helpers 205 and 130
// gives 130, 205, 100. The pointers refer to the snapshot, which must outlive them.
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

// Records the main processes first, then the listeners that are not mains, each with its parent
// chain up to a main. A listener that leads to no main fails the capture, so the snapshot holds
// nothing that could not be tied to Codex.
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
    // A main process that also listens was recorded above with its listener mark; a second entry
    // would have it signalled twice.
    if (contains(*mains, pid)) continue;
    auto chain = inspector.process_parent_chain_to_main(pid, *mains);
    if (!chain) return fail(chain.error());
    if (!*chain) return fail("监听进程不属于 Codex 主进程");
    auto captured = inspector.capture_process_snapshot(pid, false, true, std::move(**chain));
    if (!captured) return fail(captured.error());
    snapshot.processes.push_back(std::move(*captured));
  }
  // The pids must be stored before the validation, which compares the port's current listeners
  // with this list. It catches a listener that appeared or changed while the capture was running.
  snapshot.listener_pids = *listeners;
  if (auto valid = inspector.validate_snapshot_listener_set(snapshot); !valid) return fail(valid.error());
  return snapshot;
}

// True means that no captured process is left, false that the time ran out with some still alive.
// An identity that no longer matches is an error, kept apart so the caller does not escalate on
// it.
Result<bool> wait_for_snapshot_exit(CodexDesktopDriver& driver, const CodexRestartSnapshot& snapshot) {
  const Clock& clock = driver.clock();
  std::optional<Error> failure;
  bool all_exited = false;
  (void)poll_until(clock, clock.now() + driver.settings().exit_wait, driver.settings().poll_interval, [&] {
    auto live = driver.inspector().live_snapshot_processes(snapshot);
    if (!live) {
      // Returning true ends the polling at once; the stored error tells this case from a real
      // exit.
      failure = std::move(live.error());
      return true;
    }
    all_exited = live->empty();
    return all_exited;
  });
  if (failure) return fail(std::move(*failure));
  return all_exited;
}

// Accepts SIGTERM and SIGKILL only, and an empty snapshot is a success. A failure part way leaves
// the processes before it already signalled.
Status signal_snapshot_processes(CodexDesktopDriver& driver, const CodexRestartSnapshot& snapshot, int signal) {
  if (signal != SIGTERM && signal != SIGKILL) return fail("Codex 重启信号不在允许范围");
  if (snapshot.processes.empty()) return {};
  auto& inspector = driver.inspector();
  const std::string gone = process::errno_code(ESRCH);
  const std::string not_permitted = process::errno_code(EPERM);
  for (const RestartProcessSnapshot* process : ordered_snapshot_processes(snapshot)) {
    // Checked again right before each signal: a reused pid or a port taken over is never signalled.
    if (auto valid = inspector.validate_snapshot_listener_set(snapshot); !valid) return fail(valid.error());
    auto live = inspector.snapshot_process_is_live_and_matching(*process);
    if (!live) return fail(live.error());
    if (!*live) continue;
    auto sent = inspector.processes().send_signal(process->pid, signal);
    if (!sent) {
      // ESRCH means the pid no longer exists, which is the wanted result, so the loop goes on.
      // EPERM gets a text of its own because repeating the signal would not help.
      if (sent.error().has_code(gone)) continue;  // it exited since the check
      if (sent.error().has_code(not_permitted)) return fail("没有权限结束已验证的官方 Codex 旧进程");
      return fail("结束已验证的官方 Codex 旧进程失败");
    }
  }
  return {};
}

namespace {

using RestartStatus = expected<void, CodexRestartFailure>;

// One restart, step by step: never touch a port someone else holds, capture what may be acted on,
// ask Codex to quit and escalate only for what stays, wait for the port, relaunch with remote
// debugging and wait for the page. Nothing is undone when a step fails.
class RestartRun {
 public:
  explicit RestartRun(CodexDesktopDriver& driver) : driver_(driver), settings_(driver.settings()) {}

  // Runs the table from left to right. The order carries data: capture_snapshot fills what the
  // quit, TERM and KILL steps wait on, and ask_to_quit sets exited_, which lets the two signal
  // steps return without doing anything.
  RestartStatus run() {
    using Step = RestartStatus (RestartRun::*)();
    static constexpr Step kSteps[] = {
        &RestartRun::refuse_foreign_port, &RestartRun::capture_snapshot, &RestartRun::ask_to_quit,
        &RestartRun::send_term,           &RestartRun::send_kill,        &RestartRun::wait_for_port_release,
        &RestartRun::relaunch,            &RestartRun::wait_for_page,
    };
    for (Step step : kSteps) {
      if (auto done = (this->*step)(); !done) return done;
    }
    return {};
  }

 private:
  // Turns away before anything is captured or signalled. A probe that says closed while the port
  // accepts connections counts as a foreign holder too, since something answers there that the
  // probe did not attribute to Codex.
  RestartStatus refuse_foreign_port() {
    auto probed = driver_.probe_codex_cdp_state();
    if (probed.outcome == ProbeOutcome::process_check_failed) {
      return restart_fail(kStateFailedCode, "无法确认 Codex 连接进程身份，已停止重启。");
    }
    bool open = driver_.port_is_open();
    if (probed.outcome == ProbeOutcome::untrusted_listener || (probed.outcome == ProbeOutcome::port_closed && open)) {
      return restart_fail("CODEX_CDP_PORT_IN_USE", "Codex 连接端口正被其它本机服务占用，Tidewell 未结束该进程。");
    }
    return {};
  }

  // With no Codex process and no listener the snapshot is empty and the restart is a plain launch.
  RestartStatus capture_snapshot() {
    auto captured = capture_restart_snapshot(driver_);
    if (!captured) return restart_fail(kStateFailedCode, "无法建立 Codex 重启进程快照，已停止重启。");
    snapshot_ = std::move(*captured);
    return {};
  }

  // Whether the quit request starts or succeeds does not matter; the wait after it tells.
  RestartStatus ask_to_quit() {
    auto quit = program_request(settings_.osascript_program, {"-e", quit_apple_script(settings_.bundle_identifier)},
                                settings_.program_time_limit);
    (void)driver_.inspector().runner().run(quit);
    // For an empty snapshot the first poll already finds nothing alive, so exited_ becomes true
    // and the signal steps are skipped, provided no listener has turned up since.
    return wait_for_exit("Codex 正常退出后的进程身份发生变化，已停止重启。");
  }

  RestartStatus send_term() {
    if (exited_) return {};
    if (auto sent = signal_snapshot_processes(driver_, snapshot_, SIGTERM); !sent) {
      return restart_fail("CODEX_RESTART_FAILED", sent.error().text);
    }
    return wait_for_exit("Codex TERM 后的进程身份发生变化，已停止重启。");
  }

  // The last means of ending the old processes, so here running out of time is a failure, whereas
  // after the quit request and after TERM it leads to the next step.
  RestartStatus send_kill() {
    if (exited_) return {};
    if (auto sent = signal_snapshot_processes(driver_, snapshot_, SIGKILL); !sent) {
      return restart_fail("CODEX_RESTART_FAILED", sent.error().text);
    }
    if (auto waited = wait_for_exit("Codex KILL 后的进程身份发生变化，已停止重启。"); !waited) return waited;
    if (!exited_) return restart_fail("CODEX_RESTART_FAILED", "官方旧 Codex 进程在受限 SIGKILL 后仍未退出。");
    return {};
  }

  // Updates exited_ and fails only when the check itself fails, using the text of the calling
  // step. A timeout leaves exited_ false and returns success, which is how the steps escalate.
  RestartStatus wait_for_exit(std::string_view identity_changed) {
    auto exited = wait_for_snapshot_exit(driver_, snapshot_);
    if (!exited) return restart_fail(kStateFailedCode, identity_changed);
    exited_ = *exited;
    return {};
  }

  // Free again: no listener and nothing accepting connections.
  RestartStatus wait_for_port_release() {
    const Clock& clock = driver_.clock();
    bool check_failed = false;
    bool released = false;
    (void)poll_until(clock, clock.now() + settings_.port_release_wait, settings_.poll_interval, [&] {
      auto listeners = driver_.inspector().listener_pids_on_port();
      if (!listeners) {
        check_failed = true;
        return true;
      }
      // Both views must agree: lsof may not show a listener that still answers, so the connection
      // test is made once the list is empty.
      released = listeners->empty() && !driver_.port_is_open();
      return released;
    });
    if (check_failed) return restart_fail(kStateFailedCode, "无法确认旧 Codex 监听进程退出，已停止重启。");
    if (!released) return restart_fail("CODEX_CDP_PORT_IN_USE", "Codex 退出后连接端口仍被占用，Tidewell 已停止重启。");
    return {};
  }

  // Remote debugging on the loopback address only, and only for our own origin.
  RestartStatus relaunch() {
    const std::string port = std::to_string(settings_.port);
    auto launch = program_request(settings_.open_program,
                                  {"-na", settings_.app_bundle_path, "--args",
                                   "--remote-debugging-address=" + settings_.loopback,
                                   "--remote-debugging-port=" + port,
                                   "--remote-allow-origins=http://" + settings_.loopback + ":" + port},
                                  settings_.program_time_limit);
    auto launched = driver_.inspector().runner().run(launch);
    if (!launched) return restart_fail("CODEX_RESTART_FAILED", "无法启动 Codex Desktop。");
    if (launched->timed_out || !launched->status.success()) {
      return restart_fail("CODEX_RESTART_FAILED", "系统未能启动 Codex Desktop。");
    }
    return {};
  }

  // A false from the probe means not ready yet and keeps the polling going. An error ends it at
  // once, since waiting longer would not change who holds the port.
  RestartStatus wait_for_page() {
    const Clock& clock = driver_.clock();
    std::optional<Error> failure;
    bool ready = false;
    (void)poll_until(clock, clock.now() + settings_.page_wait, settings_.poll_interval, [&] {
      auto probed = driver_.probe_codex_cdp();
      if (!probed) {
        failure = std::move(probed.error());
        return true;
      }
      ready = *probed;
      return ready;
    });
    if (failure) {
      // The code separates a check that could not be made from other probe errors, which are
      // reported as an unknown listener on the port.
      if (failure->has_code(kStateFailedCode)) {
        return restart_fail(kStateFailedCode, "无法确认 Codex 连接进程身份，已停止重启。");
      }
      return restart_fail("CODEX_CDP_PORT_IN_USE", "Codex 连接端口出现未知监听者，已停止重启。");
    }
    if (!ready) return restart_fail("CODEX_RESTART_TIMEOUT", "Codex 已启动，但未在限定时间内建立 Tidewell 连接。");
    return {};
  }

  CodexDesktopDriver& driver_;
  const CodexDesktopSettings& settings_;
  CodexRestartSnapshot snapshot_;
  // Written by wait_for_exit alone and read by the signal steps; false until a wait has seen every
  // captured process gone.
  bool exited_ = false;
};

}  // namespace

expected<void, CodexRestartFailure> restart_codex_desktop(CodexDesktopDriver& driver) {
  return RestartRun(driver).run();
}

// Answers once the thread has started, not when the restart is done. The gate is held over the
// checks and the start but not over the restart itself; restart_in_progress covers that period.
Result<CodexRestartAccepted> begin_restart(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                           std::shared_ptr<void> keep_alive) {
  auto gate = runtime.execution_gate.lock();
  if (!gate) return fail(kGatePoisonedText);
  CodexDesktopDriver& driver = *runtime.driver;
  auto probed = driver.probe_codex_cdp_state();
  if (probed.outcome == ProbeOutcome::process_check_failed) return fail(kProcessCheckFailedText);
  auto running = driver.tasks().has_running_task();
  if (!running) return fail(running.error());
  if (*running) return fail_coded("CODEX_RESTART_TASK_ACTIVE", "存在执行中的任务，当前不能重启 Codex");
  bool open = driver.port_is_open();
  if (probed.outcome == ProbeOutcome::untrusted_listener || (probed.outcome == ProbeOutcome::port_closed && open)) {
    return fail_coded("CODEX_CDP_PORT_IN_USE", "Codex 连接端口正被其它本机服务占用");
  }
  {
    // This lock is taken before the flag is claimed, so failing to get it leaves the flag
    // untouched. The block ends before the thread starts, because the thread takes the same lock
    // to store a failure.
    auto failure = runtime.last_restart_failure.lock();
    if (!failure) return fail_coded("CODEX_CONNECTION_STATE_FAILED", "保存 Codex 重启状态失败");
    bool expected_idle = false;
    // Changes false to true in one step, so of two simultaneous requests one wins and the other is
    // refused. The old failure is cleared only after winning, so a refused request does not wipe
    // it.
    if (!runtime.restart_in_progress.compare_exchange_strong(expected_idle, true, std::memory_order_acq_rel)) {
      return fail_coded("CODEX_RESTART_IN_PROGRESS", "Codex 已在重启中");
    }
    (*failure)->reset();
  }
  try {
    // The runtime is captured by reference and the thread is detached, so keep_alive has to own
    // whatever keeps the runtime in existence until the thread has finished.
    std::thread([&runtime, sink, keep_alive = std::move(keep_alive)]() {
      ::pthread_setname_np(::pthread_self(), kRestartThreadName);
      auto restarted = restart_codex_desktop(*runtime.driver);
      if (!restarted) {
        // Stored before the flag is released below, so a reader that sees the flag cleared with
        // acquire ordering also finds the failure. If the lock cannot be had, the sink is still
        // told.
        if (auto failure = runtime.last_restart_failure.lock()) **failure = restarted.error();
        (void)sink(app_core::desktop_error_code_or_fallback(restarted.error().code),
                   app_core::DesktopOperation::restart_codex_desktop);
      }
      runtime.restart_in_progress.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws when no thread can be created. Without clearing the flag here, later
    // requests would be refused as already in progress.
    runtime.restart_in_progress.store(false, std::memory_order_release);
    return fail_coded("CODEX_RESTART_FAILED", "无法启动 Codex 重启后台任务");
  }
  return CodexRestartAccepted{};
}

// Sends one kind of refusal, the connection state failure, through the sink and returns what the
// sink makes of it. Other refusals, such as a running task, go back to the caller unchanged.
Result<CodexRestartAccepted> restart_codex_core(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                                std::shared_ptr<void> keep_alive) {
  auto accepted = begin_restart(runtime, sink, std::move(keep_alive));
  if (!accepted && accepted.error().has_code(kStateFailedCode)) {
    return fail(sink(app_core::DesktopErrorCode::CODEX_CONNECTION_STATE_FAILED, app_core::DesktopOperation::restart_codex));
  }
  return accepted;
}

Result<CodexRestartAccepted> restart_codex_core(const framework::AppHandle& app) {
  // The handle is copied to the heap so that the background thread can hold on to the app after
  // this call has returned.
  return restart_codex_core(runtime_of(app), app_error_sink(app), std::make_shared<framework::AppHandle>(app));
}

}  // namespace tw::codex_desktop
