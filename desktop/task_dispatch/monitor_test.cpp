/*
 * Checks the monitor step by step against scripted thread answers, a fake clock and a store
 * fixture. The monitor tests queue answers, run steps and compare the seconds slept, the recorded
 * codes and the stored task row. Tables cover the failed looks and the interrupted turns; the last
 * part checks the rewriting of a result's final text and one look through a child process. The
 * expected delays follow from a monitor that starts at 2 seconds, so that its first failure sleeps
 * 4.
 */
#include "desktop/task_dispatch/detail/monitor.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/text_helpers.hpp"
#include "desktop/task_dispatch/dispatch_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_dispatch {
namespace {

using namespace std::chrono_literals;
using task_store::testing::StoreFixture;
using testing::CodexWorld;
using testing::thread_answer;
using testing::turn;

// The members depend on their order: the task needs the project, and the session is driven from
// the task once both exist.
struct MonitorWorld : CodexWorld {
  std::string project = store.make_project();
  std::string task = store.make_task(project);
  std::string session;

  explicit MonitorWorld(StoreFixture::Stage stage = StoreFixture::Stage::thread_bound)
      : session(store.drive(task, stage)) {}

  // An empty turn id means that the task has a thread but no bound turn yet.
  task_store::RunningTaskRecord record(std::string turn_id = "") const {
    return {task, project, session, "thread-1", std::move(turn_id)};
  }
  // The seconds each step slept, and whether the monitor ended.
  std::vector<long> run_steps(TaskMonitor& monitor, int steps, bool* ended = nullptr) const {
    std::vector<long> delays;
    for (int i = 0; i < steps; ++i) {
      // The sleep is the growth of the fake clock's total, cut to whole seconds. The step that
      // ends the monitor is listed too, with 0 when it did not sleep.
      const auto before = clock.slept();
      const bool done = monitor.step();
      delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.slept() - before).count());
      if (done) {
        if (ended != nullptr) *ended = true;
        break;
      }
    }
    return delays;
  }
  void write_markers(const std::vector<Json>& payloads) const {
    fixtures::SessionSpec spec;
    spec.id = "thread-1";
    spec.cwd = store.workspace();
    // An empty line and a broken one come first, so the reader has to get past both to reach the
    // markers.
    spec.lines.push_back("");
    spec.lines.push_back("{not json");
    for (const auto& p : payloads) spec.lines.push_back(fixtures::record_line("2025-05-07T17:25:00.000Z", "event_msg", p));
    home.write_session(spec);
  }
};

TEST(TaskMonitor, BindsTheOnlyTurnWatchesItEverySecondAndStoresItsEnd) {
  MonitorWorld w;
  w.threads->answer(thread_answer(Json::array({turn("turn-9", "inProgress")})));
  w.threads->answer(thread_answer(Json::array({turn("turn-9", "inProgress")})));
  w.threads->answer(thread_answer(Json::array({turn("turn-9", "completed", "All done.")})));
  TaskMonitor monitor(w.monitor_services(), w.record());
  bool ended = false;
  // Two looks at a running turn sleep 1 second each; the third stores the end and doesn't sleep.
  EXPECT_EQ(w.run_steps(monitor, 3, &ended), (std::vector<long>{1, 1, 0}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(monitor.record().external_turn_id, "turn-9");
  EXPECT_EQ(w.store.session(w.session)->external_turn_id, "turn-9");
  const auto row = w.store.task_row(w.task);
  EXPECT_EQ(row.status, "waiting_acceptance");
  EXPECT_EQ(row.result_json,
            R"({"completedAt":1700000100,"finalText":"All done.","status":"completed","turnId":"turn-9"})");
  EXPECT_TRUE(w.reporter->errors().empty());
  EXPECT_EQ(w.reporter->updates(), std::vector<std::string>{w.task});
  EXPECT_EQ(w.threads->asked(), (std::vector<std::string>{"thread-1", "thread-1", "thread-1"}));
}

TEST(TaskMonitor, AFailedTurnFailsTheTaskWithItsError) {
  MonitorWorld w;
  w.threads->answer(thread_answer(Json::array({turn("turn-9", "failed", "", std::string(1200, 'e'))})));
  TaskMonitor monitor(w.monitor_services(), w.record());
  EXPECT_TRUE(monitor.step());
  const auto row = w.store.task_row(w.task);
  EXPECT_EQ(row.status, "failed");
  // The store keeps no result for a failed turn, though the monitor hands it one.
  EXPECT_EQ(row.result_json, "{}");
  const auto error = w.store.session(w.session)->last_error;
  // The kept text is checked by its start and its length, so the test does not depend on how a cut
  // is marked.
  EXPECT_TRUE(error.starts_with(std::string(900, 'e'))) << error;
  EXPECT_LE(text::char_count(error), kTurnErrorMaxChars);
}

TEST(TaskMonitor, FiveEmptyLooksFailTheTaskForGood) {
  MonitorWorld w;
  for (int i = 0; i < 5; ++i) w.threads->answer(thread_answer(Json::array()));
  TaskMonitor monitor(w.monitor_services(), w.record());
  bool ended = false;
  // The first four empty looks wait 2, 4, 8 and 16 seconds; the fifth fails the task at once.
  EXPECT_EQ(w.run_steps(monitor, 5, &ended), (std::vector<long>{2, 4, 8, 16, 0}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>{"RECONCILE_EMPTY_THREAD_CONFIRMED"});
  const auto row = w.store.task_row(w.task);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.last_error, with_code("后台任务失败", "RECONCILE_EMPTY_THREAD_CONFIRMED"));
  EXPECT_EQ(w.reporter->updates(), std::vector<std::string>{w.task});
}

TEST(TaskMonitor, AFailureBetweenEmptyLooksStartsTheCountAgain) {
  MonitorWorld w;
  w.threads->answer(thread_answer(Json::array()));
  w.threads->answer(thread_answer(Json::array()));
  w.threads->answer(fail("app-server did not start"));
  for (int i = 0; i < 5; ++i) w.threads->answer(thread_answer(Json::array()));
  TaskMonitor monitor(w.monitor_services(), w.record());
  bool ended = false;
  // Empty looks sleep 2 and 4, the failure doubles that to 8, and then the count and the delay
  // start over: four sleeps from 2 to 16, and the end at the fifth empty look.
  EXPECT_EQ(w.run_steps(monitor, 8, &ended), (std::vector<long>{2, 4, 8, 2, 4, 8, 16, 0}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(w.reporter->codes(),
            (std::vector<std::string>{"RECONCILE_RETRY", "RECONCILE_EMPTY_THREAD_CONFIRMED"}));
}

TEST(TaskMonitor, SeveralUnboundTurnsAreRecordedOnEveryLookWithGrowingDelays) {
  MonitorWorld w;
  for (int i = 0; i < 6; ++i) {
    // Both turns are completed, yet neither may end the task, since the record doesn't say which
    // one is its own.
    w.threads->answer(thread_answer(Json::array({turn("a", "completed"), turn("b", "completed")})));
  }
  TaskMonitor monitor(w.monitor_services(), w.record());
  // The delay is capped at 15 before doubling, so after 16 comes 30 and not 32.
  EXPECT_EQ(w.run_steps(monitor, 6), (std::vector<long>{4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>(6, "RECONCILE_AMBIGUOUS_TURNS"));
  EXPECT_EQ(w.reporter->errors().front().failure_text, kSeveralTurnsText);
  EXPECT_EQ(w.store.task_row(w.task).status, "running");
}

struct FailedLook {
  const char* name;
  Json answer;
  // Empty for a record without a bound turn; it also picks the stage the store is driven to, so
  // that both agree.
  const char* bound_turn;
  std::string text;
};

void PrintTo(const FailedLook& c, std::ostream* os) { *os << c.name; }

class MonitorFailedLook : public ::testing::TestWithParam<FailedLook> {};

TEST_P(MonitorFailedLook, IsRecordedForRetryAndLeavesTheTaskRunning) {
  MonitorWorld w(*GetParam().bound_turn != '\0' ? StoreFixture::Stage::in_progress : StoreFixture::Stage::thread_bound);
  w.threads->answer(GetParam().answer);
  TaskMonitor monitor(w.monitor_services(), w.record(GetParam().bound_turn));
  EXPECT_EQ(w.run_steps(monitor, 1), std::vector<long>{4});
  ASSERT_EQ(w.reporter->errors().size(), 1u);
  EXPECT_EQ(w.reporter->errors()[0].code, "RECONCILE_RETRY");
  EXPECT_EQ(w.reporter->errors()[0].failure_text, GetParam().text);
  EXPECT_EQ(w.store.task_row(w.task).status, "running");
}

// The rows go through a look in order: turn list, bound turn, turn id, status. The id of two
// spaces shows that blank text is no id, and the unknown status has to appear in the recorded
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorFailedLook,
    ::testing::Values(
        FailedLook{"no_turns", Json{{"result", {{"thread", Json::object()}}}}, "", std::string(kMissingTurnsText)},
        FailedLook{"turns_not_a_list", thread_answer(Json::object()), "", std::string(kMissingTurnsText)},
        FailedLook{"bound_turn_gone", thread_answer(Json::array({turn("other", "completed")})), "turn-1",
                   std::string(kBoundTurnMissingText)},
        FailedLook{"turn_without_id", thread_answer(Json::array({Json{{"id", "  "}, {"status", "completed"}}})), "",
                   std::string(kTurnWithoutIdText)},
        FailedLook{"status_not_text", thread_answer(Json::array({Json{{"id", "turn-1"}, {"status", 3}}})), "turn-1",
                   std::string(kTurnWithoutStatusText)},
        FailedLook{"unknown_status", thread_answer(Json::array({turn("turn-1", "waitingOnUser")})), "turn-1",
                   std::string(kTurnNotTerminalText) + "waitingOnUser"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TaskMonitor, AMissingThreadIdIsAFailureOfEveryLook) {
  MonitorWorld w;
  auto record = w.record();
  record.external_thread_id.clear();
  TaskMonitor monitor(w.monitor_services(), record);
  EXPECT_EQ(w.run_steps(monitor, 2), (std::vector<long>{4, 8}));
  EXPECT_EQ(w.reporter->errors()[0].failure_text, kMissingThreadIdText);
  // The look fails before the reader is asked, so no answer is queued.
  EXPECT_TRUE(w.threads->asked().empty());
}

struct InterruptedCase {
  const char* name;
  std::vector<Json> markers;  // none at all: no session file
  bool session_file;
  std::string turn_final_text;
  const char* task_status;  // "running" when the monitor keeps looking
  const char* result_json;
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

class InterruptedTurn : public ::testing::TestWithParam<InterruptedCase> {};

// message is Json and not a string, so that a case can pass null.
Json complete(const std::string& turn_id, Json message) {
  return Json{{"type", "task_complete"}, {"turn_id", turn_id}, {"last_agent_message", std::move(message)}};
}
Json aborted(const std::string& turn_id) { return Json{{"type", "turn_aborted"}, {"turn_id", turn_id}}; }

TEST_P(InterruptedTurn, IsDecidedByTheSessionFile) {
  const auto& c = GetParam();
  MonitorWorld w(StoreFixture::Stage::in_progress);
  if (c.session_file) w.write_markers(c.markers);
  w.threads->answer(thread_answer(Json::array({turn("turn-1", "interrupted", c.turn_final_text)})));
  TaskMonitor monitor(w.monitor_services(), w.record("turn-1"));
  const bool ended = monitor.step();
  const auto row = w.store.task_row(w.task);
  EXPECT_EQ(row.status, c.task_status);
  EXPECT_EQ(ended, std::string(c.task_status) != "running");
  if (ended) {
    EXPECT_EQ(row.result_json, c.result_json);
  } else {
    // An undecided turn waits like a running one, without backoff.
    EXPECT_EQ(w.clock.slept(), 1s);
  }
  // Even a missing session file or a blank message is no failure to be recorded.
  EXPECT_TRUE(w.reporter->errors().empty());
}

// Where a turn has two markers, the later one decides: the first row takes the text from
// task_complete, the second goes back to the turn's own text. The row with turn-10 shows that ids
// are compared whole, as turn-1 is its prefix. An aborted turn without any text fails the task.
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedTurn,
    ::testing::Values(
        InterruptedCase{"task_complete_gives_the_final_text",
                        {aborted("turn-1"), complete("turn-1", "From the file."), complete("turn-2", "other")},
                        true, "From the turn.", "waiting_acceptance",
                        R"({"completedAt":1700000100,"finalText":"From the file.","finalTextSource":"sessionTaskComplete","status":"interrupted","turnId":"turn-1"})"},
        InterruptedCase{"turn_aborted_keeps_the_turns_text",
                        {complete("turn-1", "earlier"), aborted("turn-1")}, true, "From the turn.", "waiting_acceptance",
                        R"({"completedAt":1700000100,"finalText":"From the turn.","status":"interrupted","turnId":"turn-1"})"},
        InterruptedCase{"turn_aborted_without_text_fails", {aborted("turn-1")}, true, "", "failed", "{}"},
        InterruptedCase{"blank_last_message_keeps_looking", {complete("turn-1", " \n")}, true, "x", "running", ""},
        InterruptedCase{"message_not_text_keeps_looking", {complete("turn-1", nullptr)}, true, "x", "running", ""},
        InterruptedCase{"marker_of_another_turn_keeps_looking", {aborted("turn-10")}, true, "x", "running", ""},
        InterruptedCase{"no_session_file_keeps_looking", {}, false, "x", "running", ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TaskMonitor, ATerminalResultThatCannotBeStoredIsRecordedAndLookedAtAgain) {
  MonitorWorld w(StoreFixture::Stage::in_progress);
  // The task is failed behind the monitor's back, so the store refuses the result.
  ASSERT_TRUE(task_store::mark_task_failed(w.store.where(), w.task, w.session, "changed elsewhere"));
  w.threads->answer(thread_answer(Json::array({turn("turn-1", "completed", "done")})));
  w.threads->answer(thread_answer(Json::array({turn("turn-1", "completed", "done")})));
  TaskMonitor monitor(w.monitor_services(), w.record("turn-1"));
  EXPECT_EQ(w.run_steps(monitor, 2), (std::vector<long>{4, 8}));
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>(2, "RECONCILE_TERMINAL_PERSIST_FAILED"));
  EXPECT_EQ(w.store.task_row(w.task).last_error, "changed elsewhere");
}

TEST(TaskMonitor, AnEmptyThreadWhoseFailureCannotBeStoredIsTriedAgainAtTheNextEmptyLook) {
  MonitorWorld w;
  ASSERT_TRUE(task_store::mark_task_failed(w.store.where(), w.task, w.session, "changed elsewhere"));
  for (int i = 0; i < 6; ++i) w.threads->answer(thread_answer(Json::array()));
  TaskMonitor monitor(w.monitor_services(), w.record());
  // The fifth look fails to store and sleeps a fixed 30 seconds; the sixth does the same, as the
  // count is already past the limit. A backoff after 16 would also give 30.
  EXPECT_EQ(w.run_steps(monitor, 6), (std::vector<long>{2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(w.reporter->codes(),
            (std::vector<std::string>{"RECONCILE_EMPTY_THREAD_CONFIRMED", "RECONCILE_EMPTY_THREAD_PERSIST_FAILED",
                                      "RECONCILE_EMPTY_THREAD_CONFIRMED", "RECONCILE_EMPTY_THREAD_PERSIST_FAILED"}));
}

TEST(TerminalResultFinalText, ReplacesTheTextAndNamesItsSource) {
  auto out = with_codex_terminal_result_final_text(R"({"status":"interrupted","finalText":"a"})", std::string(4100, 'z'));
  ASSERT_TRUE(out);
  // The expected text is cut by the same function as the result, and the keys come out sorted by
  // name, with status kept as it was.
  EXPECT_EQ(*out, R"({"finalText":")" + text::limit_chars(std::string(4100, 'z'), kFinalTextMaxChars) + R"(","finalTextSource":"sessionTaskComplete","status":"interrupted"})");
  EXPECT_EQ(with_codex_terminal_result_final_text("{", "x").error().text, kResultNotJsonText);
  EXPECT_EQ(with_codex_terminal_result_final_text("[1]", "x").error().text, kResultNotObjectText);
}

// One look through a real child speaking the app-server protocol.
TEST(AppServerThreadReader, ALookThroughAChildProcessBindsAndStores) {
  MonitorWorld w;
  const auto reply = w.codex_dir.path() / "reply.json";
  // The file holds only the part that a look expects under result.
  fixtures::write_text(reply, dump_json(Json{{"thread", {{"turns", Json::array({turn("turn-5", "completed", "ok")})}}}}));
  auto environment = std::make_shared<const codex::CodexEnvironment>(
      fixtures::environment_for(w.codex_dir.path(), fixtures::fake_app_server({"reply", reply.string()})));
  auto services = w.monitor_services();
  // Only the reader is replaced; a completed turn needs no session file.
  services.threads = std::make_shared<AppServerThreadReader>(environment, system_clock());
  TaskMonitor monitor(services, w.record());
  EXPECT_TRUE(monitor.step());
  EXPECT_EQ(w.store.task_row(w.task).status, "waiting_acceptance");
  EXPECT_EQ(w.store.session(w.session)->external_turn_id, "turn-5");
}

}  // namespace
}  // namespace tw::task_dispatch
