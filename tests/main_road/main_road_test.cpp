// The main road: tasks created and queued are typed into the Codex page once each, found again in
// the session files Codex wrote, followed by the monitor through the real app-server, and end
// waiting for acceptance with their final text, never more of them running at once than the config
// document allows. And the real application: what a crash leaves of its sidecar, and what the next
// start does with it.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "tests/main_road/main_road_world.hpp"

namespace tw::testing::main_road {
namespace {

using namespace std::chrono_literals;

std::size_t count_status(const std::vector<TaskState>& tasks, const std::string& status) {
  return static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(), [&](const TaskState& t) { return t.status == status; }));
}

std::string final_text_of(const TaskState& t) {
  auto result = Json::parse(t.result_json, nullptr, false);
  return result.is_object() ? result.value("finalText", "") : "";
}

struct LimitCase {
  int limit;
  int tasks;
  std::size_t least_seen_at_once;  // proves the limit is not stricter than written
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << "limit " << c.limit; }

class MainRoad : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MainRoad, QueuedTasksWaitForAcceptanceWithTheirFinalTextUnderTheLimit) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  w.write_concurrency_limit(GetParam().limit);
  // Turns long enough that submissions overlap the monitoring of earlier tasks.
  w.page().set_turn_step(1200ms);
  ASSERT_OK(w.start_application());
  auto project = w.create_project("main road");
  ASSERT_OK(project);
  std::vector<std::string> ids;
  std::vector<std::string> prompts;
  for (int i = 0; i < GetParam().tasks; ++i) {
    prompts.push_back("Task number " + std::to_string(i + 1) + " of the main road.");
    auto id = w.create_task(*project, "Task " + std::to_string(i + 1), prompts.back());
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  for (const auto& id : ids) {
    auto queued = w.queue_task(id);
    ASSERT_TRUE(queued.ok) << queued.text;
  }
  std::size_t most_running = 0;
  const bool settled = w.wait_for(
      [&](const std::vector<TaskState>& all) {
        return all.size() == ids.size() && count_status(all, "waiting_acceptance") == ids.size();
      },
      180s, [&](const std::vector<TaskState>& all) { most_running = std::max(most_running, count_status(all, "running")); });
  for (const auto& t : w.tasks()) {
    EXPECT_EQ(t.status, "waiting_acceptance") << t.id << " " << t.last_error << "\n" << w.desktop_error_log();
  }
  ASSERT_TRUE(settled);
  EXPECT_LE(most_running, static_cast<std::size_t>(GetParam().limit));
  EXPECT_GE(most_running, GetParam().least_seen_at_once);

  const auto submissions = w.page().submissions();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(w.page().enter_count(prompts[i]), 1) << prompts[i];
    const auto t = w.task(ids[i]);
    ASSERT_TRUE(t);
    // The thread is the one Codex wrote for this prompt, and its turn's last message is the result.
    auto s = std::find_if(submissions.begin(), submissions.end(), [&](const auto& x) { return x.prompt == prompts[i]; });
    ASSERT_NE(s, submissions.end());
    EXPECT_EQ(t->thread_id, s->thread_id);
    EXPECT_EQ(t->turn_id, "turn-" + s->thread_id.substr(0, 8));
    EXPECT_EQ(final_text_of(*t), "已完成：" + s->thread_id.substr(0, 8)) << t->result_json;
  }

  auto accepted = w.complete_task(ids[0]);
  EXPECT_TRUE(accepted.ok) << accepted.text;
  EXPECT_EQ(w.task(ids[0])->status, "completed");
}

INSTANTIATE_TEST_SUITE_P(Limits, MainRoad,
                         ::testing::Values(LimitCase{1, 3, 1}, LimitCase{3, 4, 2}));

// A turn that Codex stops before any answer leaves the task failed with its prompt sent once;
// queued again, it is typed a second time (once per queueing) and this time waits for acceptance.
TEST(MainRoadFailure, AFailedTurnCanBeQueuedAgainAndSucceeds) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  w.write_concurrency_limit(1);
  const std::string prompt = "A task whose first turn fails.";
  w.page().set_turn_ending_for(prompt, "turn-aborted");
  ASSERT_OK(w.start_application());
  auto project = w.create_project("failing road");
  ASSERT_OK(project);
  auto id = w.create_task(*project, "Fails first", prompt);
  ASSERT_OK(id);
  ASSERT_TRUE(w.queue_task(*id).ok);
  ASSERT_TRUE(w.wait_for([&](const auto&) { auto t = w.task(*id); return t && t->status == "failed"; }, 120s))
      << w.task(*id)->status;
  const auto failed = *w.task(*id);
  EXPECT_EQ(failed.session_status, "failed");
  EXPECT_NE(failed.external_status, "sendUncertain");
  EXPECT_EQ(w.page().enter_count(prompt), 1);

  w.page().set_turn_ending_for(prompt, "");
  auto again = w.queue_task(*id);
  ASSERT_TRUE(again.ok) << again.text;
  ASSERT_TRUE(w.wait_for([&](const auto&) { auto t = w.task(*id); return t && t->status == "waiting_acceptance"; }, 120s))
      << w.task(*id)->status << " " << w.task(*id)->last_error;
  EXPECT_EQ(w.page().enter_count(prompt), 2);
  EXPECT_NE(w.task(*id)->thread_id, failed.thread_id);
}

// The real application killed with SIGKILL: its sidecar, in a process group of its own, outlives
// it and keeps the main port; the next start frees the port of that leftover before it starts its
// own, which answers with the development token from the application's environment and serves
// the data of the earlier run.
TEST(MainRoadApplication, ACrashLeavesItsSidecarWhichTheNextStartReplaces) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  ASSERT_OK(w.start_application());
  auto project = w.create_project("crashed application");
  ASSERT_OK(project);
  auto task = w.create_task(*project, "Kept", "A task that outlives a crash.");
  ASSERT_OK(task);
  const auto first = w.sidecar_pid();
  ASSERT_TRUE(first);

  w.crash_application();
  EXPECT_TRUE(MainRoadWorld::alive(*first)) << "the sidecar ended with the application";
  ASSERT_OK(w.start_application());
  EXPECT_FALSE(MainRoadWorld::alive(*first)) << "the leftover sidecar still runs";
  const auto second = w.sidecar_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  auto workspace = w.api("/v1/task-workspace/query", {{"projectId", *project}});
  ASSERT_EQ(workspace.status, 200u) << workspace.body.dump();
  ASSERT_EQ(workspace.body["tasks"].size(), 1u) << workspace.body.dump();
  EXPECT_EQ(workspace.body["tasks"][0].value("id", ""), *task);
  EXPECT_EQ(workspace.body["tasks"][0].value("status", ""), "created");
  // Without the token the main port refuses.
  http::Request bare;
  bare.method = "POST";
  bare.host = "127.0.0.1";
  bare.port = 18080;
  bare.target = "/v1/task-workspace/query";
  bare.headers = {{"Content-Type", "application/json"}};
  bare.body = "{}";
  auto refused = http::fetch(bare, http::Options{});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
}

// The real application ended by SIGTERM: its task database file alone holds every committed row
// (a copy of the file without its log reads them all), and no temporary file is left in its data.
TEST(MainRoadApplication, ACleanStopLeavesEveryRowInTheDatabaseFileAndNoTemporaryFile) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  ASSERT_OK(w.start_application());
  auto project = w.create_project("stopped application");
  ASSERT_OK(project);
  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i) {
    auto task = w.create_task(*project, "Kept " + std::to_string(i), "A task written before the stop.");
    ASSERT_OK(task);
    tasks.push_back(*task);
  }
  w.stop_application();
  ASSERT_FALSE(w.application_running());

  const auto file = w.data_dir() / "data" / "tarvik.sqlite";
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal")) << "the log was not checkpointed";
  TempDir copy;
  std::filesystem::copy_file(file, copy / "tarvik.sqlite");
  SQLite::Database db((copy / "tarvik.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM project WHERE id = '" + *project + "'").getInt(), 1);
  SQLite::Statement q(db, "SELECT id FROM task ORDER BY created_at, id");
  std::vector<std::string> stored;
  while (q.executeStep()) stored.push_back(q.getColumn(0).getString());
  std::sort(stored.begin(), stored.end());
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(stored, tasks);
  EXPECT_GE(db.execAndGet("SELECT COUNT(*) FROM task_event").getInt(), 3);

  std::vector<std::string> temporary;
  for (const auto& e : std::filesystem::recursive_directory_iterator(w.data_dir())) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos) temporary.push_back(e.path().string());
  }
  EXPECT_EQ(temporary, std::vector<std::string>{});
}

// SIGTERM while a task's turn runs and its monitor follows it: the application ends as a program
// does that returns from main, with status 0 after its objects are destroyed (in the sanitizer
// build the leak check runs then and fails the status), and the task stays running in the
// database file for the next start.
TEST(MainRoadApplication, SigtermWhileATaskIsMonitoredEndsTheProcessNormally) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  // A turn that outlasts the test: the monitor is still following it at the stop.
  w.page().set_turn_step(60s);
  ASSERT_OK(w.start_application());
  auto project = w.create_project("stopped while monitored");
  ASSERT_OK(project);
  auto id = w.create_task(*project, "Monitored", "A task whose turn is running at the stop.");
  ASSERT_OK(id);
  ASSERT_TRUE(w.queue_task(*id).ok);
  ASSERT_TRUE(w.wait_for(
      [&](const auto&) {
        auto t = w.task(*id);
        return t && t->status == "running" && !t->thread_id.empty();
      },
      120s))
      << w.desktop_error_log();

  const auto status = w.stop_application();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited()) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(std::filesystem::exists(w.data_dir() / "data" / "tarvik.sqlite-wal")) << "the log was not checkpointed";
  auto t = w.task(*id);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->status, "running");
}

}  // namespace
}  // namespace tw::testing::main_road
