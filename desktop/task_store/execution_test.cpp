/*
 * Runs the execution writers and reads against a real store, with a new StoreFixture in each test.
 * The fixture creates projects and tasks and drives a task to a named stage; the test then calls
 * one step and compares the returned error text, the rows and the events. Most refusals are
 * provoked by repeating a step, by calling it with ids of another run, or by changing the store
 * between two calls. Two tests use threads, one to race workers for a task and one to delete a
 * project while the queue is being read. Expected messages are spelled out in full, so changing a
 * text in the store means changing it here as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"

#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::png;
using testing::repeat;
using testing::StoreFixture;
using Stage = StoreFixture::Stage;

// A success becomes empty text, so a call that unexpectedly succeeds fails the comparison with its
// expected message and does not read a missing error.
std::string error_of(const Status& s) { return s ? std::string() : s.error().text; }

TEST(MarkRunning, OnlyTheFirstOfTwoWorkersTakesTheTask) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto record = queue_task(f.where(), task);
  ASSERT_OK(record);
  auto first = mark_task_running(f.where(), *record);
  ASSERT_OK(first);
  EXPECT_TRUE(is_store_id(first->session_id, "sess"));
  // The same record is used again on purpose: it still describes a queued task, so the refusal has
  // to come from the database row and not from the record.
  auto second = mark_task_running(f.where(), *record);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "任务已被其它调度器领取，已拒绝重复执行");
  // The losing call must not leave a session behind, and the task must still point at the winner's
  // session.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM session"), 1);
  auto session = f.session(first->session_id);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status, "running");
  EXPECT_EQ(session->external_status, "");
  EXPECT_EQ(session->result_json, "{}");
  auto row = f.task_row(task);
  EXPECT_EQ(row.current_session_id, first->session_id);
  EXPECT_TRUE(row.started_at.has_value());
  EXPECT_FALSE(row.finished_at.has_value());
}

// Of eight workers racing for one queued task exactly one wins, on its own connection each.
TEST(MarkRunning, ConcurrentWorkersStartATaskOnce) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto record = queue_task(f.where(), task);
  ASSERT_OK(record);
  std::vector<std::thread> workers;
  // The counter is atomic because the eight threads may increment it at the same time.
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      if (mark_task_running(f.where(), *record)) ++won;
    });
  }
  for (auto& w : workers) w.join();
  // One success alone would not rule out leftovers from a loser, so the sessions and the events
  // into "running" are counted too.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM session"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_event WHERE to_status = 'running'"), 1);
}

// The worker may hold a record listed long before it got the gate; what it submits is the task as
// it stands when it is taken.
TEST(MarkRunning, ReturnsTheContextAsItStandsWhenTheTaskIsTaken) {
  StoreFixture f;
  auto project = f.make_project("P", "old base");
  auto task = f.make_task(project, "Old", {png("a", "old")});
  auto listed = queue_task(f.where(), task);
  ASSERT_OK(listed);
  // The task and then its project change after the record was listed. The passed record is now out
  // of date in title, prompt, attachments, workspace and base prompt, and the assertions below
  // cover each of these.
  ASSERT_OK(update_task(f.where(), {task, "New", "New prompt", {png("b", "new")}}));
  auto ws2 = f.workspace("moved");
  ASSERT_OK(update_project(f.where(), {project, "P", ws2, "new base"}));
  auto started = mark_task_running(f.where(), *listed);
  ASSERT_OK(started);
  EXPECT_EQ(started->record.title, "New");
  // The submitted prompt joins both edited texts, the project's base prompt first and the task's
  // own prompt second.
  EXPECT_EQ(started->record.prompt, "项目基础提示词：\nnew base\n\n任务内容：\nNew prompt");
  EXPECT_EQ(started->record.workspace_path, ws2);
  ASSERT_EQ(started->record.attachments.size(), 1u);
  EXPECT_EQ(started->record.attachments[0].name, "new");
  // The session row is built from the same fresh read, so it must show the new title and workspace
  // as well.
  auto session = f.session(started->session_id);
  EXPECT_EQ(session->title, "New");
  EXPECT_EQ(session->workspace_path, ws2);
}

// The claim updates the task before it finds the project gone, so this also shows that a refused
// step undoes its first update.
TEST(MarkRunning, ATaskOfAProjectDeletedWhileItWaitedIsNotStarted) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto listed = queue_task(f.where(), task);
  ASSERT_OK(listed);
  ASSERT_OK(delete_project(f.where(), project));
  auto started = mark_task_running(f.where(), *listed);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, "任务已被其它调度器领取，已拒绝重复执行");
  // The task keeps its "queued" status and no session exists, which is the state from before the
  // attempt.
  EXPECT_EQ(f.task_row(task).status, "queued");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM session"), 0);
}

// The queueings happen in the order a, b, hidden, a again, c. Only the latest one counts for a,
// which puts it behind b, and the hidden task drops out with its project, leaving b, a, c.
TEST(QueuedTasks, AreOrderedByTheirLatestQueueingAndSkipDeletedProjects) {
  StoreFixture f;
  auto project = f.make_project("P");
  auto gone = f.make_project("Gone");
  auto a = f.make_task(project, "A");
  auto b = f.make_task(project, "B");
  auto c = f.make_task(project, "C");
  auto hidden = f.make_task(gone, "H");
  f.drive(a, Stage::failed);  // queued first, then failed
  f.drive(b, Stage::queued);
  f.drive(hidden, Stage::queued);
  ASSERT_OK(queue_task(f.where(), a));  // queued again: behind b
  f.drive(c, Stage::queued);
  ASSERT_OK(update_task(f.where(), {b, "B2", "p", {}}));  // an edit keeps b's place
  ASSERT_OK(delete_project(f.where(), gone));
  auto listed = list_queued_tasks(f.where());
  ASSERT_OK(listed);
  std::vector<std::string> order;
  for (const auto& r : *listed) order.push_back(r.task_id);
  EXPECT_EQ(order, (std::vector<std::string>{b, a, c}));
}

// Follows one session through the whole submission: refused arguments, the stored watermark, a
// refused second attempt, the read for resuming, the binding of a thread and the end of the
// pending state. The steps build on each other, so their order matters.
TEST(Submission, IsStoredOnceAndOnlyBeforeAThreadIsBound) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto session = f.drive(task, Stage::running);
  // These three calls fail on their arguments before any write. The valid call after them can
  // therefore still succeed on the same session.
  EXPECT_EQ(error_of(mark_task_submission_started(f.where(), task, session, " ", 5, {})), "Codex Desktop 提交阶段参数无效");
  EXPECT_EQ(error_of(mark_task_submission_started(f.where(), task, session, "c", 0, {})), "Codex Desktop 提交阶段参数无效");
  EXPECT_EQ(error_of(mark_task_submission_started(f.where(), task, session, "c", 5, {"a", " "})),
            "Codex Desktop 提交旧 thread 快照无效");
  ASSERT_OK(mark_task_submission_started(f.where(), task, session, "c1", 1700000000001, {"t-a", "t-b"}));
  auto stored = f.session(session);
  EXPECT_EQ(stored->external_status, "cdpSubmitStarted");
  EXPECT_EQ(stored->external_client_message_id, "c1");
  // Compares the exact text, so the member order and the compact form of the watermark are covered
  // along with its values.
  EXPECT_EQ(stored->external_url, R"({"version":1,"submittedAtMs":1700000000001,"knownThreadIds":["t-a","t-b"]})");
  EXPECT_EQ(error_of(mark_task_submission_started(f.where(), task, session, "c2", 9, {})),
            "Codex Desktop 提交阶段 CAS 未命中");
  // The refused second call must leave the first watermark in place, not merely report an error.
  EXPECT_EQ(f.session(session)->external_url, stored->external_url);

  auto pending = load_pending_submission(f.where(), task, session);
  ASSERT_OK(pending);
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->client_message_id, "c1");
  EXPECT_EQ((*pending)->submitted_at_ms, 1700000000001);
  EXPECT_EQ((*pending)->known_thread_ids, (std::vector<std::string>{"t-a", "t-b"}));
  // The project has no base prompt here, so the rebuilt prompt is the task's own text without any
  // heading.
  EXPECT_EQ((*pending)->prompt, "Prompt of Title");
  EXPECT_EQ((*pending)->workspace_path, f.workspace());

  EXPECT_EQ(error_of(bind_task_thread(f.where(), task, session, " ", "c1")), "绑定 Codex thread 时外部标识不能为空");
  // A different client id is passed to show that binding replaces the stored "c1" with "c9".
  ASSERT_OK(bind_task_thread(f.where(), task, session, "thr", "c9"));
  stored = f.session(session);
  // The column that held the watermark now holds the link to the thread.
  EXPECT_EQ(stored->external_url, "codex://threads/thr");
  EXPECT_EQ(stored->external_client_message_id, "c9");
  EXPECT_EQ(stored->external_status, "threadCreated");
  EXPECT_EQ(error_of(bind_task_thread(f.where(), task, session, "other", "c9")), "Codex thread 绑定 CAS 未命中");
  // A bound thread means no pending submission, not an error.
  auto none = load_pending_submission(f.where(), task, session);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Submission, AnUnreadableWatermarkIsReportedWithItsText) {
  StoreFixture f;
  auto project = f.make_project();
  struct Row {
    std::string url;
    std::string client;
    std::string error;
  };
  // The first row fails in the parser because of its fourth member. The other four parse correctly
  // and are stopped by the later checks on version, time, known ids and client id, each with its
  // own text where the checks differ.
  for (const Row& row : {
           Row{R"({"version":1,"submittedAtMs":5,"knownThreadIds":[],"x":1})", "c", "CDP 提交恢复状态无效"},
           Row{R"({"version":2,"submittedAtMs":5,"knownThreadIds":[]})", "c", "CDP 提交恢复时间水位无效"},
           Row{R"({"version":1,"submittedAtMs":0,"knownThreadIds":[]})", "c", "CDP 提交恢复时间水位无效"},
           Row{R"({"version":1,"submittedAtMs":5,"knownThreadIds":[" "]})", "c", "CDP 提交恢复旧 thread 快照无效"},
           Row{R"({"version":1,"submittedAtMs":5,"knownThreadIds":[]})", " ", "CDP 提交恢复请求关联 ID 缺失"},
       }) {
    auto task = f.make_task(project, "T" + row.error + row.url);
    auto session = f.drive(task, Stage::submitted);
    {
      // The damaged values are written by plain SQL because mark_task_submission_started would
      // refuse or could not produce them. The inner scope closes this connection before the store
      // reads the row.
      auto db = f.raw();
      SQLite::Statement st(db, "UPDATE session SET external_url = ?1, external_client_message_id = ?2 WHERE id = ?3");
      st.bind(1, row.url);
      st.bind(2, row.client);
      st.bind(3, session);
      st.exec();
    }
    auto r = load_pending_submission(f.where(), task, session);
    ASSERT_FALSE(r.has_value()) << row.url;
    EXPECT_EQ(r.error().text, row.error) << row.url;
  }
}

// Covers a blank id, a turn for another thread and a second turn. The first two must leave the
// session open for the valid call between them and the last one.
TEST(BindExecution, NeedsTheBoundThreadAndNoTurnYet) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto session = f.drive(task, Stage::thread_bound);
  EXPECT_EQ(error_of(bind_task_execution(f.where(), task, session, "thread-1", "")),
            "绑定任务执行时本地或 Codex 标识不能为空");
  // The session is bound to "thread-1", so naming "thread-2" matches no row, and the next check
  // confirms that no turn was stored.
  EXPECT_EQ(error_of(bind_task_execution(f.where(), task, session, "thread-2", "turn")),
            "任务执行绑定已过期，已拒绝覆盖当前会话");
  EXPECT_EQ(f.session(session)->external_turn_id, "");
  ASSERT_OK(bind_task_execution(f.where(), task, session, "thread-1", "turn-1"));
  EXPECT_EQ(f.session(session)->external_status, "inProgress");
  // Even on the right thread a second turn is refused, because the first one is already recorded.
  EXPECT_EQ(error_of(bind_task_execution(f.where(), task, session, "thread-1", "turn-2")),
            "任务执行绑定已过期，已拒绝覆盖当前会话");
}

// One case of finish_task_execution: the inputs, then either the expected refusal or the expected
// status, event message and stored result. When error is set, the last three fields are not looked
// at.
struct FinishRow {
  std::string name;
  std::string turn_status;
  std::string result;
  std::string error;  // empty: stored
  std::string status;
  std::string message;
  std::string stored_result;
};

class FinishExecution : public ::testing::TestWithParam<FinishRow> {};

// Each row gets its own store and a run with both thread and turn bound, so a refusal can only
// come from the status or the result being tested.
TEST_P(FinishExecution, StoresTheOutcomeOfTheTurn) {
  const auto& row = GetParam();
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto session = f.drive(task, Stage::in_progress);
  auto r = finish_task_execution(f.where(), {task, project, session, "thread-1", "turn-1"}, row.turn_status,
                                 row.result, "err");
  if (!row.error.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, row.error);
    // A refused call must leave the run open, so that a later and valid end can still be stored.
    EXPECT_EQ(f.task_row(task).status, "running");
    return;
  }
  ASSERT_OK(r);
  auto t = f.task_row(task);
  auto s = f.session(session);
  EXPECT_EQ(t.status, row.status);
  EXPECT_EQ(s->status, row.status);
  // The session keeps the turn status word for word, so "interrupted" stays visible even when the
  // task itself moved to acceptance.
  EXPECT_EQ(s->external_status, row.turn_status);
  EXPECT_EQ(t.result_json, row.stored_result);
  EXPECT_EQ(s->result_json, row.stored_result);
  EXPECT_EQ(t.last_error, "err");
  EXPECT_EQ(f.events(task).back().message, row.message);
}

// A row whose call is refused before anything changes.
FinishRow refused(std::string name, std::string turn_status, std::string result, std::string error) {
  return {std::move(name), std::move(turn_status), std::move(result), std::move(error), "", "", ""};
}

const std::string kBigPrefix = R"({"finalText":")";
// Pads the text so that the whole JSON is n bytes long. The prefix has 14 bytes and the closing
// quote and brace 2, so n = 32768 takes 32752 letters. A value of n below 16 would underflow the
// subtraction.
std::string result_of_size(std::size_t n) { return kBigPrefix + repeat("x", n - kBigPrefix.size() - 2) + "\"}"; }

// The rows cover both sides of each decision: text against blank text or a number for an
// interrupted turn, 32768 against 32769 bytes, and exact against differently written statuses. The
// row name becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, FinishExecution,
    ::testing::Values(
        FinishRow{"Completed", "completed", R"([1,2])", "", "waiting_acceptance", "Codex turn 已可靠完成，等待人工验收", "[1,2]"},
        FinishRow{"InterruptedWithText", "interrupted", R"({"finalText":" ok "})", "", "waiting_acceptance",
                  "Codex turn 已返回可验收内容，等待人工验收", R"({"finalText":" ok "})"},
        FinishRow{"InterruptedWithBlankText", "interrupted", R"({"finalText":" \n "})", "", "failed",
                  "Codex turn 执行失败", "{}"},
        FinishRow{"InterruptedWithNumber", "interrupted", R"({"finalText":3})", "", "failed", "Codex turn 执行失败", "{}"},
        FinishRow{"FailedDropsTheResult", "failed", R"({"finalText":"x"})", "", "failed", "Codex turn 执行失败", "{}"},
        FinishRow{"ResultOf32768Bytes", "completed", result_of_size(32768), "", "waiting_acceptance",
                  "Codex turn 已可靠完成，等待人工验收", result_of_size(32768)},
        refused("ResultOf32769Bytes", "completed", result_of_size(32769),
                  "任务结果超过 32768 字节上限（错误码：TASK_RESULT_TOO_LARGE）"),
        refused("ResultNotJson", "completed", "{nope", "任务结果不是有效 JSON（错误码：TASK_RESULT_INVALID）"),
        refused("StatusInCapitals", "Completed", "{}", "Codex turn 状态 Completed 不是可靠终态"),
        refused("StatusInProgress", "inProgress", "{}", "Codex turn 状态 inProgress 不是可靠终态")),
    [](const auto& param_info) { return param_info.param.name; });

// The task is failed, queued and started again, so it is running once more under a new session.
// The late call names the old session, which is no longer running and no longer the task's current
// one.
TEST(FinishExecution, AMonitorOfAnOlderRunCannotFinishTheNewOne) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto old_session = f.drive(task, Stage::in_progress);
  ASSERT_OK(mark_task_failed(f.where(), task, old_session, "x"));
  ASSERT_OK(queue_task(f.where(), task));
  auto listed = list_queued_tasks(f.where());
  ASSERT_OK(listed);
  ASSERT_OK(mark_task_running(f.where(), listed->at(0)));
  EXPECT_EQ(error_of(finish_task_execution(f.where(), {task, project, old_session, "thread-1", "turn-1"}, "completed",
                                           "{}", "")),
            "任务终态 CAS 未命中，已拒绝重复或迟到的完成通知");
  // The new run must still be open: the task's "running" status alone is not enough for the late
  // call to close it.
  EXPECT_EQ(f.task_row(task).status, "running");
}

TEST(MarkFailed, KeepsTheCodexSideStateThatWasReachedAndCutsTheError) {
  StoreFixture f;
  auto project = f.make_project();
  // Each character takes three bytes in UTF-8, so the expected 500 of them prove a cut by
  // characters; a cut at 500 bytes would leave 166 and a broken one.
  const std::string long_error = repeat("错", 600);

  auto local = f.make_task(project, "L");
  auto s1 = f.drive(local, Stage::running);
  ASSERT_OK(mark_task_failed(f.where(), local, s1, long_error));
  // Nothing had reached Codex at this stage, so the empty external status is replaced by
  // "localFailure".
  EXPECT_EQ(f.session(s1)->external_status, "localFailure");
  EXPECT_EQ(f.task_row(local).last_error, repeat("错", 500));
  EXPECT_EQ(f.session(s1)->last_error, repeat("错", 500));
  EXPECT_EQ(f.events(local).back().payload, R"({"error":")" + repeat("错", 500) + "\"}");
  EXPECT_EQ(f.task_row(local).result_json, "{}");

  auto bound = f.make_task(project, "B");
  auto s2 = f.drive(bound, Stage::thread_bound);
  ASSERT_OK(mark_task_failed(f.where(), bound, s2, "x"));
  // Here a thread had been bound, and that state is kept instead of being replaced by
  // "localFailure".
  EXPECT_EQ(f.session(s2)->external_status, "threadCreated");
  EXPECT_EQ(error_of(mark_task_failed(f.where(), bound, s2, "again")), "任务失败状态 CAS 未命中，已拒绝重复或迟到更新");

  auto uncertain = f.make_task(project, "U");
  auto s3 = f.drive(uncertain, Stage::running);
  ASSERT_OK(mark_task_send_uncertain(f.where(), uncertain, s3, long_error));
  EXPECT_EQ(f.task_row(uncertain).last_error, long_error);  // 600 characters fit the 1000 of this path
  EXPECT_EQ(f.session(s3)->external_status, "sendUncertain");
  auto cut = repeat("a", 1200);
  auto other = f.make_task(project, "O");
  auto s4 = f.drive(other, Stage::running);
  ASSERT_OK(mark_task_send_uncertain(f.where(), other, s4, cut));
  // The ASCII text of 1200 characters shows the upper limit of this path, which the 600 characters
  // above did not reach.
  EXPECT_EQ(f.task_row(other).last_error, repeat("a", 1000));
}

// Once the watermark is stored, a failure of the run ends it as a send whose outcome is unknown, and
// leaves exactly what mark_task_send_uncertain leaves: its rows, its event and its cut of the error.
TEST(MarkFailed, AfterTheWatermarkWritesWhatMarkTaskSendUncertainWrites) {
  StoreFixture f;
  auto project = f.make_project();
  // The two errors sit on either side of the 1000-character limit: 600 characters in 1800 bytes
  // stay whole, and 1200 letters are cut. The first would lose 100 characters if the shorter limit
  // of an ordinary failure were applied.
  for (const std::string& error : {repeat("错", 600), repeat("a", 1200)}) {
    auto failed = f.make_task(project, "F" + std::to_string(error.size()));
    auto uncertain = f.make_task(project, "U" + std::to_string(error.size()));
    auto failed_session = f.drive(failed, Stage::submitted);
    auto uncertain_session = f.drive(uncertain, Stage::submitted);
    // Both tasks are at the same stage and get the same error, so any difference between their
    // rows or events comes from the function called.
    ASSERT_OK(mark_task_failed(f.where(), failed, failed_session, error));
    ASSERT_OK(mark_task_send_uncertain(f.where(), uncertain, uncertain_session, error));

    const auto got = f.events(failed).back();
    const auto want = f.events(uncertain).back();
    EXPECT_EQ(got.type, "codex_send_uncertain");
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.to, want.to);
    EXPECT_EQ(got.message, "Codex Desktop 提交结果不确定，禁止自动重排");
    EXPECT_EQ(got.message, want.message);
    // An ordinary failure puts the error into its event. The uncertain outcome leaves the payload
    // empty, which shows which path was taken.
    EXPECT_EQ(got.payload, "{}");
    EXPECT_EQ(got.payload, want.payload);

    const auto task = f.task_row(failed);
    EXPECT_EQ(task.status, "failed");
    EXPECT_EQ(task.last_error, f.task_row(uncertain).last_error);
    EXPECT_EQ(task.last_error, std::string(text::take_chars(error, 1000)));
    EXPECT_EQ(task.result_json, f.task_row(uncertain).result_json);
    const auto session = f.session(failed_session);
    const auto reference = f.session(uncertain_session);
    EXPECT_EQ(session->status, reference->status);
    EXPECT_EQ(session->external_status, "sendUncertain");
    EXPECT_EQ(session->last_error, reference->last_error);
    EXPECT_EQ(session->result_json, reference->result_json);
  }
  // A repeated call finds the run over and is refused with the caller's own text.
  auto again = f.make_task(project, "Again");
  auto session = f.drive(again, Stage::submitted);
  ASSERT_OK(mark_task_failed(f.where(), again, session, "lost"));
  EXPECT_EQ(error_of(mark_task_failed(f.where(), again, session, "lost")), "任务失败状态 CAS 未命中，已拒绝重复或迟到更新");
}

// A list read while a client deletes a project: the deletion shows wholly or not at all, and never
// fails the whole list. Many queued rows, written directly, make the reading long enough for a
// deletion to land in the middle of it.
TEST(QueuedTasks, AProjectDeletedWhileTheListIsReadDoesNotFailTheList) {
  StoreFixture f;
  auto busy = f.make_project("Busy");
  // Has to be large enough for the read to still be going on when the deletion starts; with a few
  // rows the list would be finished first.
  constexpr int kQueued = 300;
  {
    auto db = f.raw();
    SQLite::Transaction tx(db);
    // About 4 KB of image data per task makes every row costly to read, which stretches the
    // reading further.
    const std::string attachments =
        R"({"attachments":[{"id":"a","name":"shot","mimeType":"image/png","dataUrl":"data:image/png;base64,)" +
        repeat("A", 4000) + R"("}]})";
    SQLite::Statement task(db, "INSERT INTO task (id, project_id, title, prompt, status) VALUES (?1, ?2, 't', 'p', 'queued')");
    SQLite::Statement event(db,
                            "INSERT INTO task_event (id, task_id, event_type, from_status, to_status, payload_json) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    auto add_event = [&](const std::string& id, const std::string& task_id, const char* type, const char* from,
                         const char* to, const std::string& payload) {
      event.bind(1, id);
      event.bind(2, task_id);
      event.bind(3, type);
      event.bind(4, from);
      event.bind(5, to);
      event.bind(6, payload);
      event.exec();
      // A statement that has run must be reset before new values can be bound to it, so the
      // prepared insert can serve all rows.
      event.reset();
    };
    for (int i = 0; i < kQueued; ++i) {
      const std::string id = "task_bulk_" + std::to_string(i);
      task.bind(1, id);
      task.bind(2, busy);
      task.exec();
      task.reset();
      // The first event carries the attachments that the list has to read for each row. The second
      // is the change into "queued" that gives the task its place in the order.
      add_event("evt_c" + std::to_string(i), id, "created", "", "created", attachments);
      add_event("evt_q" + std::to_string(i), id, "status_changed", "created", "queued", "{}");
    }
    // A single transaction for all inserts saves one commit per row and makes the rows visible
    // together.
    tx.commit();
  }
  for (int round = 0; round < 3; ++round) {
    auto gone = f.make_project("Gone " + std::to_string(round));
    auto last = f.make_task(gone, "Last");
    ASSERT_OK(queue_task(f.where(), last));  // queued last, so read last
    // The pause gives the list on the main thread time to start. The timing is not exact, so the
    // test runs three rounds and accepts either outcome of the race.
    std::thread deleter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_OK(delete_project(f.where(), gone));
    });
    auto listed = list_queued_tasks(f.where());
    // Joined before any assertion that can return early: destroying a thread that is still
    // joinable ends the whole program.
    deleter.join();
    ASSERT_TRUE(listed.has_value()) << "round " << round << ": " << listed.error();
    // The deleted project's task is either absent, giving 300, or present, giving 301. Any other
    // count would mean that the list mixed two states of the database.
    ASSERT_TRUE(listed->size() == kQueued || listed->size() == kQueued + 1) << listed->size();
    if (listed->size() == kQueued + 1) {
      // When the task does appear it has to be complete and in its proper place, which is last
      // because it was queued after the 300 others.
      EXPECT_EQ(listed->back().task_id, last);
      EXPECT_EQ(listed->back().project_id, gone);
    }
    EXPECT_EQ(listed->front().attachments.size(), 1u);
  }
}

TEST(RunningReads, ListRunningTasksAndTellWhetherAnythingRuns) {
  StoreFixture f;
  auto project = f.make_project();
  auto r0 = has_running_task(f.where());
  ASSERT_OK(r0);
  EXPECT_FALSE(*r0);
  auto a = f.make_task(project, "A");
  auto b = f.make_task(project, "B");
  auto sa = f.drive(a, Stage::in_progress);
  auto sb = f.drive(b, Stage::running);
  auto listed = list_running_tasks(f.where());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The query sets no order, so the rows are told apart by task id and not by position.
  for (const auto& r : *listed) {
    if (r.task_id == a) {
      EXPECT_EQ(r.session_id, sa);
      EXPECT_EQ(r.external_thread_id, "thread-1");
      EXPECT_EQ(r.external_turn_id, "turn-1");
      EXPECT_EQ(r.project_id, project);
    } else {
      EXPECT_EQ(r.session_id, sb);
      // The second run has started but has no thread yet, and it is listed all the same with an
      // empty thread id.
      EXPECT_EQ(r.external_thread_id, "");
    }
  }
  // A running session whose task is no longer running still counts, but is not listed.
  {
    auto db = f.raw();
    db.exec("UPDATE task SET status = 'failed'");
  }
  // The two reads now disagree: the sessions still running keep the first answer true, while the
  // list needs a running task and comes back empty.
  EXPECT_TRUE(*has_running_task(f.where()));
  EXPECT_TRUE(list_running_tasks(f.where())->empty());
}

TEST(Snapshot, ReadsTaskProjectAndSessionOrRefuses) {
  StoreFixture f;
  auto project = f.make_project();
  auto other = f.make_project("Other");
  auto fresh = f.make_task(project, "Fresh", {png("a", "img")});
  auto snap = load_task_update_snapshot(f.where(), fresh, project);
  ASSERT_OK(snap);
  // A task that has not been started has no session, and the snapshot is still a success.
  EXPECT_FALSE(snap->session.has_value());
  EXPECT_EQ(snap->task.attachments.size(), 1u);
  EXPECT_EQ(snap->project.task_count, 1);

  auto running = f.make_task(project, "Run");
  auto session = f.drive(running, Stage::thread_bound);
  snap = load_task_update_snapshot(f.where(), running, project);
  ASSERT_OK(snap);
  ASSERT_TRUE(snap->session.has_value());
  EXPECT_EQ(snap->session->id, session);
  EXPECT_EQ(snap->task.external_thread_id, "thread-1");
  EXPECT_EQ(snap->project.session_count, 1);

  // The three refusals follow the order of the checks: unknown task, a task asked for under
  // another existing project, and then the right project after its deletion.
  EXPECT_EQ(load_task_update_snapshot(f.where(), "task_missing", project).error().text,
            "任务不存在或已被删除（错误码：TASK_NOT_FOUND）");
  EXPECT_EQ(load_task_update_snapshot(f.where(), fresh, other).error().text,
            "任务与事件项目不匹配（错误码：TASK_PROJECT_MISMATCH）");
  ASSERT_OK(delete_project(f.where(), project));
  // The task row is still found after its project was deleted, so the error names the project and
  // not the task.
  EXPECT_EQ(load_task_update_snapshot(f.where(), fresh, project).error().text,
            "任务项目不存在或已被删除（错误码：TASK_PROJECT_NOT_FOUND）");
}

}  // namespace
}  // namespace tw::task_store
