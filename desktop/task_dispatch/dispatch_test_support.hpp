#pragma once
// Shared by the dispatcher's tests: a task store and a Codex home in temporary folders, a clock
// that never waits, and scripted stand-ins for what only a running Codex desktop could answer.

#include <SQLiteCpp/SQLiteCpp.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/task_dispatch/detail/dispatcher.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::task_dispatch::testing {

// One call to record_task_error. The arguments arrive as views, so the strings are copied here to
// outlive the call. task_id is empty for failures that belong to no task, such as a task list that
// could not be read.
struct RecordedError {
  std::string task_id;
  std::string code;
  std::string failure_text;
};

class RecordingReporter final : public TaskReporter {
 public:
  std::string record_task_error(std::string_view task_id, std::string_view code,
                                std::string_view failure_text) override {
    std::lock_guard guard(lock_);
    errors_.push_back({std::string(task_id), std::string(code), std::string(failure_text)});
    // The dispatcher stores this returned message as the task's last error. It carries the code
    // but not the failure text, so a test can rebuild it from the code alone.
    return with_code("后台任务失败", code);
  }
  // The project id is dropped. A task updated twice is listed twice, which lets tests count the
  // transitions.
  void task_updated(std::string_view task_id, std::string_view) override {
    std::lock_guard guard(lock_);
    updates_.emplace_back(task_id);
  }
  std::vector<std::string> codes() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& e : errors_) out.push_back(e.code);
    return out;
  }
  std::vector<RecordedError> errors() const {
    std::lock_guard guard(lock_);
    // A copy made under the lock, so the caller can walk it while other calls still append.
    return errors_;
  }
  std::vector<std::string> updates() const {
    std::lock_guard guard(lock_);
    return updates_;
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex lock_;
  std::vector<RecordedError> errors_;
  std::vector<std::string> updates_;
};

// Answers "thread/read" from a script, one answer per look.
class ScriptedThreads final : public CodexThreadReader {
 public:
  void answer(Result<Json> a) { answers_.push_back(std::move(a)); }
  Result<Json> read_thread(std::string_view thread_id) override {
    // Noted before the script is consulted, so a look that finds no answer left is counted as
    // well.
    asked_.emplace_back(thread_id);
    // A script that has run out gives an ordinary failed read, which the caller handles like any
    // other.
    if (answers_.empty()) return fail("no answer scripted");
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::deque<Result<Json>> answers_;
  std::vector<std::string> asked_;
};

inline Json turn(const std::string& id, const std::string& status, const std::string& final_text = "",
                 const std::string& error = "") {
  // completedAt is in seconds and lies 100 s after kDriverWatermark, which is in milliseconds. It
  // is set whatever the status, even for a turn in progress.
  Json t{{"id", id}, {"status", status}, {"items", Json::array()}, {"completedAt", 1700000100}};
  // The answer sits between two other items, so code that simply takes the first or the last item
  // gets the wrong text.
  if (!final_text.empty()) {
    t["items"].push_back({{"type", "userMessage"}, {"text", "ignored"}});
    t["items"].push_back({{"type", "agentMessage"}, {"text", final_text}});
    t["items"].push_back({{"type", "reasoning"}, {"text", "not the answer"}});
  }
  if (!error.empty()) t["error"] = {{"message", error}};
  return t;
}

// Gives {"result":{"thread":{"turns":[...]}}}, the nesting of a "thread/read" answer.
inline Json thread_answer(Json turns) { return Json{{"result", {{"thread", {{"turns", std::move(turns)}}}}}}; }

// The watermark the store's test driver writes: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kDriverWatermark = 1700000000000;

// A Codex home beside a task store, with a state database whose `threads` rows carry their
// creation time in milliseconds.
struct CodexWorld {
  task_store::testing::StoreFixture store;
  // Declared before home and environment, whose initializers read its path.
  tw::testing::TempDir codex_dir;
  fixtures::CodexHome home{codex_dir.path()};
  ManualClock clock;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<ScriptedThreads> threads = std::make_shared<ScriptedThreads>();
  std::shared_ptr<const codex::CodexEnvironment> environment =
      std::make_shared<const codex::CodexEnvironment>(fixtures::environment_for(codex_dir.path()));

  // Starts with an empty sessions folder and a database without threads, so a test that adds
  // neither finds empty lists instead of missing files.
  CodexWorld() {
    std::filesystem::create_directories(home.sessions());
    write_threads({});
  }

  void write_threads(const std::vector<fixtures::ThreadRow>& rows) const {
    home.write_state_database(rows);
    SQLite::Database db(home.path() / "state_5.sqlite", SQLite::OPEN_READWRITE);
    // SQLite refuses to add a column that exists, so the table is asked first. Rows written before
    // the column was added hold NULL in it.
    SQLite::Statement has(db, "SELECT COUNT(*) FROM pragma_table_info('threads') WHERE name = 'created_at_ms'");
    has.executeStep();
    if (has.getColumn(0).getInt() == 0) db.exec("ALTER TABLE threads ADD COLUMN created_at_ms INTEGER");
  }

  // The session file Codex writes for a new thread whose first user message is `prompt`.
  std::filesystem::path write_thread_session(const std::string& id, const std::string& cwd, const std::string& prompt,
                                             const std::string& message_time = "2023-11-14T22:13:21.500Z",
                                             const std::string& started = "2023-11-14T22:13:21") const {
    fixtures::SessionSpec spec;
    spec.id = id;
    spec.cwd = cwd;
    // By default the thread starts at 22:13:21 and its message follows at 22:13:21.500, which is
    // 1.5 s after kDriverWatermark and therefore counts as sent after it.
    spec.started = started;
    spec.lines = fixtures::user_turn(message_time, prompt);
    return home.write_session(spec);
  }

  MonitorServices monitor_services() const {
    // Copies share the same reporter and thread reader, so what a monitor does shows up in this
    // world's recordings.
    return MonitorServices{store.where(), environment, threads, reporter, &clock};
  }
};

}  // namespace tw::task_dispatch::testing
