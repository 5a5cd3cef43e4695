#pragma once
// The Codex desktop driver's state and cores: the page probe and connection status, the restart
// with remote debugging, and the execution-and-restart gate that keeps task submissions and
// restarts apart.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/codex_cdp/codex_cdp.hpp"
#include "desktop/codex_desktop/detail/codex_settings.hpp"
#include "desktop/codex_desktop/detail/process_identity.hpp"
#include "desktop/codex_desktop/detail/task_activity.hpp"

namespace tw::framework {
class AppHandle;
}

namespace tw::codex_desktop {

// ---- page probe -------------------------------------------------------------------------------

enum class ProbeOutcome { port_closed, page_not_ready, ready, ambiguous_page, untrusted_listener, process_check_failed };

struct CodexCdpProbeState {
  ProbeOutcome outcome = ProbeOutcome::process_check_failed;
  std::string websocket_url;  // for `ready`
};

enum class ProbeJsonShape { any, list };

inline constexpr CodedText kAmbiguousPageText{"CODEX_CDP_TARGET_AMBIGUOUS", "Codex 主页面不唯一"};
inline constexpr CodedText kUntrustedListenerText{"CODEX_CDP_PORT_IN_USE", "固定连接端口不是可信 Codex 服务"};
inline constexpr CodedText kProcessCheckFailedText{"CODEX_CONNECTION_STATE_FAILED", "无法确认 Codex 连接进程身份"};

Result<Json> read_probe_json(const http::Response& response, ProbeJsonShape shape, std::size_t limit = 262144);
Result<std::optional<std::string>> select_codex_page_websocket_url(const std::vector<Json>& entries,
                                                                   const CodexDesktopSettings& settings);
bool is_trusted_browser_websocket_url(std::string_view url, std::uint16_t port);

// Everything the driver reaches outside itself, built once at start-up.
class CodexDesktopDriver final : public codex_cdp::CodexPageLocator {
 public:
  // `clock` paces every wait of the restart and must outlive the driver.
  CodexDesktopDriver(CodexDesktopSettings settings, std::shared_ptr<platform::ProgramRunner> runner,
                     std::shared_ptr<platform::ProcessInfo> processes, std::shared_ptr<platform::CodeSigning> signing,
                     std::shared_ptr<RunningTaskSource> tasks, const Clock& clock = system_clock());

  CodexCdpProbeState probe_codex_cdp_state();
  Result<bool> probe_codex_cdp();
  Result<std::optional<std::string>> codex_page_websocket_url() override;
  // A TCP connection attempt to the Codex port, closed at once.
  bool port_is_open();

  const CodexDesktopSettings& settings() const { return settings_; }
  CodexProcessInspector& inspector() { return inspector_; }
  RunningTaskSource& tasks() { return *tasks_; }
  const Clock& clock() const { return *clock_; }

 private:
  CodexDesktopSettings settings_;
  CodexProcessInspector inspector_;
  std::shared_ptr<RunningTaskSource> tasks_;
  const Clock* clock_;
};

// ---- managed state ----------------------------------------------------------------------------

struct CodexRestartFailure {
  std::string code;
  std::string message;
};
CodexRestartFailure restart_failure(std::string_view code, std::string_view message);

struct RuntimeCodexDesktop {
  explicit RuntimeCodexDesktop(std::shared_ptr<CodexDesktopDriver> d) : driver(std::move(d)) {}
  Guarded<std::optional<CodexRestartFailure>> last_restart_failure;
  Guarded<std::monostate> execution_gate;  // guards no data; held for whole steps
  std::atomic<bool> restart_in_progress{false};
  std::shared_ptr<CodexDesktopDriver> driver;
};

// The desktop error sink as the cores use it: (code, operation) -> the failure with its diagnostic
// id.
using ErrorSink = std::function<Error(app_core::DesktopErrorCode code, app_core::DesktopOperation operation)>;
ErrorSink app_error_sink(const framework::AppHandle& app);

// ---- connection status ------------------------------------------------------------------------

enum class CodexConnectionState { connected, disconnected, restarting, blocked };
std::string_view connection_state_text(CodexConnectionState state);

struct CodexConnectionStatus {
  CodexConnectionState state = CodexConnectionState::disconnected;
  bool connected = false;
  bool desktop_running = false;
  bool can_restart = false;
  std::string reason_code;
  std::string message;
  std::string checked_at;
  // {state, connected, desktopRunning, canRestart, reasonCode, message, checkedAt}
  OrderedJson to_json() const;
};

Result<CodexConnectionStatus> connection_status(RuntimeCodexDesktop& runtime);
Result<CodexConnectionStatus> get_codex_connection_core(RuntimeCodexDesktop& runtime, const ErrorSink& sink);
Result<CodexConnectionStatus> get_codex_connection_core(const framework::AppHandle& app);

// ---- restart ----------------------------------------------------------------------------------

struct CodexRestartAccepted {
  bool accepted = true;
  CodexConnectionState state = CodexConnectionState::restarting;
  OrderedJson to_json() const;  // {accepted, state}
};

// `keep_alive` is owned by the restart thread for as long as it runs (the application handle).
Result<CodexRestartAccepted> begin_restart(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                           std::shared_ptr<void> keep_alive);
Result<CodexRestartAccepted> restart_codex_core(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                                std::shared_ptr<void> keep_alive);
Result<CodexRestartAccepted> restart_codex_core(const framework::AppHandle& app);

// The restart body (run on the restart thread).
expected<void, CodexRestartFailure> restart_codex_desktop(CodexDesktopDriver& driver);
Result<bool> wait_for_snapshot_exit(CodexDesktopDriver& driver, const CodexRestartSnapshot& snapshot);
Status signal_snapshot_processes(CodexDesktopDriver& driver, const CodexRestartSnapshot& snapshot, int signal);
std::vector<const RestartProcessSnapshot*> ordered_snapshot_processes(const CodexRestartSnapshot& snapshot);
Result<CodexRestartSnapshot> capture_restart_snapshot(CodexDesktopDriver& driver);
// `tell application id "<bundle id>" to quit`, the identifier escaped for an AppleScript string.
std::string quit_apple_script(std::string_view bundle_identifier);

// ---- execution-and-restart gate ---------------------------------------------------------------

inline constexpr CodedText kDesktopNotConnectedText{"CODEX_DESKTOP_NOT_CONNECTED", "Codex Desktop 尚未建立本机连接"};
inline constexpr CodedText kGatePoisonedText{"CODEX_CONNECTION_STATE_FAILED", "获取 Codex 执行与重启门禁失败"};

template <class T>
Result<T> with_execution_start_gate(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                    const std::function<Result<T>()>& step);
template <class T>
Result<T> with_execution_start_gate(const framework::AppHandle& app, const std::function<Result<T>()>& step);

// The gate's checks once it is held: nothing while a submission may start, else the refusal.
std::optional<Error> execution_gate_refusal(RuntimeCodexDesktop& runtime, const ErrorSink& sink);

}  // namespace tw::codex_desktop

#include "desktop/codex_desktop/detail/execution_gate_impl.hpp"
