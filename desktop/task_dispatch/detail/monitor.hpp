#pragma once
// Follows one bound Codex thread until its turn ends and stores the outcome. It only reads Codex:
// one "thread/read" per look through a fresh app-server child, and for an "interrupted" turn the
// thread's session file, which knows whether the turn really completed.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_dispatch {

inline constexpr std::string_view kMissingThreadIdText = "本地运行任务缺少 threadId，无法只读对账";
inline constexpr std::string_view kMissingTurnsText = "thread/read 响应缺少 turns";
inline constexpr std::string_view kBoundTurnMissingText = "Codex thread 中未找到已绑定 turn";
inline constexpr std::string_view kSeveralTurnsText = "Codex 任务专用 thread 出现多个 turn，无法可靠恢复 turnId";
inline constexpr std::string_view kTurnWithoutIdText = "Codex 专用 thread 的唯一 turn 缺少 id";
inline constexpr std::string_view kTurnWithoutStatusText = "Codex turn 缺少 status";
inline constexpr std::string_view kTurnNotTerminalText = "Codex turn 尚未进入可靠终态：";
inline constexpr std::string_view kResultNotJsonText = "Codex turn 结果不是有效 JSON";
inline constexpr std::string_view kResultNotObjectText = "Codex turn 结果不是对象 JSON";
inline constexpr std::string_view kTaskCompleteLabel = "任务完成事件";
inline constexpr std::string_view kSessionTaskCompleteSource = "sessionTaskComplete";

inline constexpr std::size_t kFinalTextMaxChars = 4000;
inline constexpr std::size_t kTurnErrorMaxChars = 1000;
inline constexpr std::chrono::seconds kRunningLookDelay{1};
inline constexpr std::chrono::seconds kEmptyPersistRetryDelay{30};
inline constexpr int kEmptyLooksBeforeFailing = 5;

// "thread/read" of one thread with its turns; the whole response object.
class CodexThreadReader {
 public:
  virtual ~CodexThreadReader() = default;
  virtual Result<Json> read_thread(std::string_view thread_id) = 0;
};

// Each read starts, initialises and drops its own `codex app-server` child.
class AppServerThreadReader final : public CodexThreadReader {
 public:
  AppServerThreadReader(std::shared_ptr<const codex::CodexEnvironment> environment, const Clock& clock)
      : environment_(std::move(environment)), clock_(&clock) {}
  Result<Json> read_thread(std::string_view thread_id) override;

 private:
  std::shared_ptr<const codex::CodexEnvironment> environment_;
  const Clock* clock_;
};

// How background failures and finished tasks reach the error log and the windows.
class TaskReporter {
 public:
  virtual ~TaskReporter() = default;
  // The user text to store as the task's error.
  virtual std::string record_task_error(std::string_view task_id, std::string_view code,
                                        std::string_view failure_text) = 0;
  virtual void task_updated(std::string_view task_id, std::string_view project_id) = 0;
};

struct MonitorServices {
  task_store::StoreLocation store;
  std::shared_ptr<const codex::CodexEnvironment> codex;
  std::shared_ptr<CodexThreadReader> threads;
  std::shared_ptr<TaskReporter> reporter;
  const Clock* clock = &system_clock();
};

std::string codex_terminal_result_json(const Json& turn);
Result<std::string> with_codex_terminal_result_final_text(std::string_view result_json, std::string_view final_text);

// One monitored task. `step` makes one look, acts on it and sleeps the delay it calls for; it
// answers true once the outcome is stored and the monitor is over.
class TaskMonitor {
 public:
  TaskMonitor(MonitorServices services, task_store::RunningTaskRecord record)
      : services_(std::move(services)), record_(std::move(record)) {}
  bool step();
  const task_store::RunningTaskRecord& record() const { return record_; }

 private:
  MonitorServices services_;
  task_store::RunningTaskRecord record_;
  long delay_seconds_ = 2;
  int empty_looks_ = 0;
};

// The monitor thread's body: returns only once the outcome is stored.
void monitor_reconciled_task(MonitorServices services, task_store::RunningTaskRecord record);

}  // namespace tw::task_dispatch
