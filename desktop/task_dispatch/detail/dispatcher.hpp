#pragma once
// Carries queued tasks into Codex. One dispatcher thread first takes over the tasks a previous run
// left running, then once a second starts a worker for each free slot under the concurrency limit.
// A worker holds the execution-and-restart gate while it marks its task running, types the prompt
// into a new Codex chat, finds the thread Codex made and binds it; a monitor then follows the
// thread. Once the prompt may have reached Codex, no failure ever lets the task be sent again.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/codex_cdp/codex_cdp.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/task_dispatch/detail/monitor.hpp"
#include "desktop/task_dispatch/detail/thread_recovery.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::codex_desktop {
struct RuntimeCodexDesktop;
}

namespace tw::task_dispatch {

inline constexpr std::string_view kConcurrencyLimitMember = "taskConcurrencyLimit";
inline constexpr std::int64_t kDefaultConcurrencyLimit = 3;
inline constexpr std::int64_t kMaxConcurrencyLimit = 10;
inline constexpr std::chrono::seconds kTickPause{1};

inline constexpr std::string_view kWorkspaceGoneText = "任务工作目录已失效：";
inline constexpr std::string_view kWorkspaceNotFolderText = "任务工作目录不是已存在目录";

// The Codex desktop driver as a worker uses it.
class CodexSubmitter {
 public:
  virtual ~CodexSubmitter() = default;
  // Runs `step` holding the execution-and-restart gate; the gate's refusal when it cannot be had.
  virtual Status with_execution_gate(const std::function<Status()>& step) = 0;
  virtual codex_cdp::CdpResult<codex_cdp::NewChatSubmission> submit_new_chat(
      std::string_view workspace, std::string_view prompt, const std::vector<codex_cdp::CdpAttachment>& attachments,
      const codex_cdp::PersistSubmission& persist) = 0;
};

// A thread the dispatcher asks for; the body owns everything it uses.
struct BackgroundThread {
  enum class Kind { worker, monitor };
  Kind kind = Kind::worker;
  std::string task_id;
  std::function<void()> body;
};

struct DispatchServices {
  MonitorServices tasks;
  std::shared_ptr<CodexSubmitter> submitter;
  // The local config document as it is on disk now.
  std::function<Result<app_core::LocalConfigDocument>()> read_config;
  // Starts the thread; false when the system refuses one.
  std::function<bool(BackgroundThread)> start_thread;
  // True once the application has ended: no further tick starts (empty: never).
  std::function<bool()> ended = {};
};

// `taskConcurrencyLimit` of the settings entry when it is an integer from 1 to 10, else 3.
std::int64_t task_concurrency_limit(const Result<app_core::LocalConfigDocument>& document);

// The code a worker's failure is recorded under: the first of the driver's submission codes, in
// their fixed order, that the text carries as "（错误码：CODE）", else TASK_EXECUTION_FAILED.
std::string worker_failure_code(std::string_view error_text);

class CodexTaskDispatcher {
 public:
  explicit CodexTaskDispatcher(DispatchServices services);
  // The start-up recovery pass over the tasks left running; it never submits a prompt again.
  void reconcile_codex_tasks();
  // One tick without its pause.
  void tick();
  // The recovery pass, then a tick and a pause for as long as the application runs.
  void run();

 private:
  // Task ids whose worker has not ended yet: the next tick does not start a second one.
  struct LiveWorkers {
    std::mutex lock;
    std::set<std::string> task_ids;
  };
  void start_monitor(task_store::RunningTaskRecord record);
  void mark_send_uncertain(std::string_view task_id, std::string_view project_id, std::string_view session_id,
                           std::string_view failure_text);

  DispatchServices services_;
  std::shared_ptr<LiveWorkers> workers_ = std::make_shared<LiveWorkers>();
};

// The worker's body: the gate, marking the task running, the execution, and the failure handling.
void execute_dispatched_codex_task(const DispatchServices& services, task_store::QueuedTaskRecord record);
// Inside the gate, after the task was marked running. Ok also covers the outcomes it stored itself.
Status execute_codex_task(const DispatchServices& services, const task_store::QueuedTaskRecord& record,
                          std::string_view session_id);

// The services of the running application: its task store, error log and events, the driver's
// gate and page, and the application's service threads. `clock` paces the ticks and the monitors'
// looks; the submission of a prompt waits on the machine's clock.
DispatchServices application_dispatch_services(const framework::AppHandle& app,
                                               codex_desktop::RuntimeCodexDesktop& desktop,
                                               std::shared_ptr<const codex::CodexEnvironment> environment,
                                               const Clock& clock);

// The body of the dispatcher thread, with the driver's state, Codex's home and app-server and the
// clock that paces every wait; it never returns. Without a Codex environment there is no Codex
// home to recover threads from, and the thread ends at once, leaving queued tasks queued.
void run_codex_task_dispatcher(const framework::AppHandle& app, codex_desktop::RuntimeCodexDesktop& desktop,
                               std::shared_ptr<const codex::CodexEnvironment> environment, const Clock& clock);

}  // namespace tw::task_dispatch
