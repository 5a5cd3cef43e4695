#pragma once
// The real `tidewell --headless` on its main road, for tests that treat it as a user would: its
// own home, data and Codex folders; the client talking HTTP to its sidecar's main port with the
// development token; Chromium showing the Codex page double behind the DevTools front proxy on the
// fixed port, held by this test process, which stands in for the signed Codex application; and
// the pinned `codex app-server`. The task database and the double's counts are read directly to
// see what happened.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "tests/peers/codex_page/codex_page_peer.hpp"
#include "tests/support/test_support.hpp"

namespace tw::testing::main_road {

struct ApiAnswer {
  unsigned status = 0;
  Json body;
};

struct Outcome {
  bool ok = false;
  std::string code;  // the failure's code
  std::string text;
};

// One task as the task database holds it, with its current session.
struct TaskState {
  std::string id;
  std::string prompt;  // the task's own prompt (the project has no base prompt here)
  std::string status;
  std::string last_error;
  std::string result_json;
  std::string session_status;
  std::string external_status;
  std::string thread_id;
  std::string turn_id;
};

// Who stands in for the signed Codex application: this test process, holding the front proxy on
// the fixed port, or the Codex application double (tests/peers/codex_page), a process of its own
// that quits when AppleScript's stand-in asks and is started again by the stand-in of `open`, so
// that the application can restart it.
enum class CodexApp { this_process, own_process };

class MainRoadWorld {
 public:
  // Prepares the folders, Codex's state database (made by the pinned app-server) and the page
  // double; `ready()` tells whether all of it came up, `problem()` why not.
  explicit MainRoadWorld(CodexApp codex = CodexApp::this_process);
  ~MainRoadWorld();
  MainRoadWorld(const MainRoadWorld&) = delete;
  MainRoadWorld& operator=(const MainRoadWorld&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& codex_home() const { return codex_home_; }
  codex_page::CodexPageBackend& page() { return harness_->backend; }
  codex_page::DevtoolsFrontProxy& proxy() { return *harness_->proxy(); }  // this_process only
  // A start-up setting of the application's next starts, in place of the world's own.
  void set_environment(const std::string& name, const std::string& value);

  // With CodexApp::own_process: the pid of the Codex application double now running (nothing
  // between a quit and the next launch), every argument list `open` and `osascript` were run with,
  // and how the double started by the world ended (nothing while it runs).
  std::optional<pid_t> codex_app_pid() const;
  std::vector<std::vector<std::string>> open_calls() const;
  std::vector<std::vector<std::string>> osascript_calls() const;
  std::optional<process::ExitStatus> first_codex_app_exit() const;
  std::filesystem::path data_dir() const;
  // Writes the local config document with this concurrency limit (nothing: no document).
  void write_concurrency_limit(std::optional<int> limit) const;

  // Starts the application and waits until its sidecar answers on the main port and it reports
  // Codex connected.
  Status start_application(std::chrono::seconds limit = std::chrono::seconds(60));
  // SIGKILL to the application only, as a crash: its sidecar group is left as it was.
  void crash_application();
  // SIGTERM and the orderly exit (which stops the sidecar); how the application ended (nothing when
  // it was not running).
  std::optional<process::ExitStatus> stop_application();
  bool application_running() const { return app_ && app_->running(); }
  pid_t application_pid() const { return app_ ? app_->pid() : -1; }
  // The sidecar started by the running application, if any.
  std::optional<pid_t> sidecar_pid() const;

  // Waits for and reaps the processes this test adopted when the application died (its sidecar
  // once the next start frees the port, app-server children of interrupted looks).
  void reap_adopted();
  // Whether a process still exists and is not a zombie.
  static bool alive(pid_t pid);

  ApiAnswer api(const std::string& path, const Json& body = Json::object()) const;
  ApiAnswer api_get(const std::string& path) const;
  Result<std::string> create_project(const std::string& name);
  Result<std::string> create_task(const std::string& project_id, const std::string& title, const std::string& prompt);
  Outcome queue_task(const std::string& task_id) const;
  Outcome complete_task(const std::string& task_id) const;

  // The desktop error log as it is now (for the message of a failed expectation).
  std::string desktop_error_log() const;
  std::vector<TaskState> tasks() const;
  std::optional<TaskState> task(const std::string& id) const;
  // Waits until `done` holds for the task list; false at the limit.
  bool wait_for(const std::function<bool(const std::vector<TaskState>&)>& done, std::chrono::seconds limit,
                const std::function<void(const std::vector<TaskState>&)>& each = {});

 private:
  Status start_codex_app_double();

  std::string problem_;
  std::unique_ptr<TempDir> root_;
  std::filesystem::path home_, xdg_data_, codex_home_, workspace_, bin_, fakes_;
  std::string codex_executable_;  // what the macOS tools' stand-ins say is the signed Codex
  std::vector<std::pair<std::string, std::string>> environment_;
  // The first Codex application double: this process's child, waited for by a thread of its own
  // from the start, so that its quit is seen at once and it never lingers as a zombie.
  std::optional<process::Child> first_codex_app_;
  std::thread first_codex_app_waiter_;
  mutable std::mutex codex_app_mutex_;
  std::optional<process::ExitStatus> first_codex_app_exit_;
  std::string token_;
  std::unique_ptr<ProductPortsLock> ports_;
  std::unique_ptr<codex_page::CodexPageHarness> harness_;
  std::optional<process::Child> app_;
  std::set<pid_t> adopted_;  // left by a crashed run, not yet reaped
};

// The development token that the application's environment hands to its sidecar.
inline constexpr const char* kDevToken = "main-road-development-token-0123456789";

}  // namespace tw::testing::main_road
