/*
 * Checks which changes a task accepts at each point of its life and what each change writes to the
 * task, its session and its event rows. A table of expected outcomes drives one parameterized test
 * over every pairing of stage and operation; separate tests then cover event texts and payloads,
 * creation and edits, queueing, acceptance and tasks of a deleted project. Each test builds its
 * own store, and most use drive to bring a task to the wanted stage through the store before the
 * operation under test runs. Refusals are compared by their full text, so a changed message fails
 * here too.
 */
#include <gtest/gtest.h>

#include <map>

#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::EventRow;
using testing::png;
using testing::StoreFixture;
using Stage = StoreFixture::Stage;

// ---- status × operation -----------------------------------------------------------------------

enum class Op { update, remove, queue, complete, mark_running, mark_failed, send_uncertain, finish };

// Ends up in the generated test names, where GoogleTest accepts only letters, digits and
// underscores and needs every name to be unique.
const char* op_name(Op op) {
  switch (op) {
    case Op::update: return "update";
    case Op::remove: return "delete";
    case Op::queue: return "queue";
    case Op::complete: return "complete";
    case Op::mark_running: return "mark_running";
    case Op::mark_failed: return "mark_failed";
    case Op::send_uncertain: return "send_uncertain";
    case Op::finish: return "finish";
  }
  return "?";
}

// The names starting with running_ mark stages whose task status is still "running"; they differ
// in how far the session has got.
const char* stage_name(Stage s) {
  switch (s) {
    case Stage::created: return "created";
    case Stage::queued: return "queued";
    case Stage::running: return "running";
    case Stage::submitted: return "running_submitted";
    case Stage::thread_bound: return "running_thread_bound";
    case Stage::in_progress: return "running_in_progress";
    case Stage::waiting_acceptance: return "waiting_acceptance";
    case Stage::completed: return "completed";
    case Stage::failed: return "failed";
    case Stage::failed_send_uncertain: return "failed_send_uncertain";
  }
  return "?";
}

// What one operation should do at one stage. A non-empty error means refusal, and the other fields
// then stay empty and are not compared.
struct Outcome {
  std::string error;       // empty: the operation succeeds
  std::string new_status;  // after success; "" for a removed task
  std::string event_type;  // the one event it writes; "" for none (delete)
  // The task status before the change, not the stage: a task at Stage::submitted has "running"
  // here.
  std::string event_from;
};

// Expectations for one operation: a stage is looked up in allowed, then in special_refusals, and
// any stage found in neither gets refusal.
struct OpRule {
  std::map<Stage, Outcome> allowed;
  std::string refusal;
  // Stages that are refused with a text of their own, such as queueing after an uncertain send.
  std::map<Stage, std::string> special_refusals;
};

// Built once, on first use. An entry such as {"", "queued", "status_changed", "created"} reads as:
// no error, the task becomes queued, and one status_changed event goes from created to queued. A
// new operation needs an entry here, as the lookup throws for a missing key.
const std::map<Op, OpRule>& rules() {
  static const std::map<Op, OpRule> table = {
      {Op::update,
       {{{Stage::created, {"", "created", "task_updated", "created"}},
         {Stage::queued, {"", "queued", "task_updated", "queued"}}},
        "只有已创建或等待中的任务可以修改（错误码：TASK_UPDATE_STATUS_FORBIDDEN）",
        {}}},
      {Op::remove,
       {{{Stage::created, {"", "", "", ""}},
         {Stage::queued, {"", "", "", ""}},
         {Stage::waiting_acceptance, {"", "", "", ""}},
         {Stage::completed, {"", "", "", ""}},
         {Stage::failed, {"", "", "", ""}},
         {Stage::failed_send_uncertain, {"", "", "", ""}}},
        "进行中的任务不能删除（错误码：TASK_DELETE_STATUS_FORBIDDEN）",
        {}}},
      {Op::queue,
       {{{Stage::created, {"", "queued", "status_changed", "created"}},
         {Stage::failed, {"", "queued", "status_changed", "failed"}}},
        "当前状态不能进入排队中",
        {{Stage::failed_send_uncertain,
          "任务发送结果不确定，必须先人工对账，禁止再次入队（错误码：CODEX_SEND_UNCERTAIN）"}}}},
      {Op::complete,
       {{{Stage::waiting_acceptance, {"", "completed", "status_changed", "waiting_acceptance"}}},
        "只有待验收任务可以标记为已完成",
        {}}},
      {Op::mark_running,
       {{{Stage::queued, {"", "running", "status_changed", "queued"}}}, "任务已被其它调度器领取，已拒绝重复执行", {}}},
      {Op::mark_failed,
       {{{Stage::running, {"", "failed", "execution_failed", "running"}},
         // after the watermark the failure is a send whose outcome is unknown
         {Stage::submitted, {"", "failed", "codex_send_uncertain", "running"}},
         {Stage::thread_bound, {"", "failed", "execution_failed", "running"}},
         {Stage::in_progress, {"", "failed", "execution_failed", "running"}}},
        "任务失败状态 CAS 未命中，已拒绝重复或迟到更新",
        {}}},
      {Op::send_uncertain,
       {{{Stage::running, {"", "failed", "codex_send_uncertain", "running"}},
         {Stage::submitted, {"", "failed", "codex_send_uncertain", "running"}},
         {Stage::thread_bound, {"", "failed", "codex_send_uncertain", "running"}},
         {Stage::in_progress, {"", "failed", "codex_send_uncertain", "running"}}},
        "发送不确定状态 CAS 未命中，已拒绝部分更新",
        {}}},
      {Op::finish,
       {{{Stage::in_progress, {"", "waiting_acceptance", "codex_turn_terminal", "running"}}},
        "任务终态 CAS 未命中，已拒绝重复或迟到的完成通知",
        {}}},
  };
  return table;
}

// Finish at Stage::created is in neither map and gives the general refusal. Queue at
// Stage::failed_send_uncertain misses allowed and gets the CODEX_SEND_UNCERTAIN text, whereas
// queue at Stage::failed is allowed and returns the task to queued.
Outcome expected_outcome(Stage stage, Op op) {
  const OpRule& rule = rules().at(op);
  if (auto it = rule.allowed.find(stage); it != rule.allowed.end()) return it->second;
  if (auto it = rule.special_refusals.find(stage); it != rule.special_refusals.end()) return {it->second, "", "", ""};
  return {rule.refusal, "", "", ""};
}

Status run_op(StoreFixture& f, Op op, const std::string& task, const std::string& session) {
  // The store functions return different value types; this generic lambda drops the value and
  // keeps the error, so that one test body can handle them all.
  auto status_of = [](auto r) -> Status {
    if (r) return {};
    return fail(r.error());
  };
  switch (op) {
    // The new values are valid on purpose, which leaves the task's status as the only ground for a
    // refusal.
    case Op::update: return status_of(update_task(f.where(), {task, "New title", "New prompt", {}}));
    case Op::remove: return status_of(delete_task(f.where(), task));
    case Op::queue: return status_of(queue_task(f.where(), task));
    case Op::complete: return status_of(complete_task(f.where(), task));
    case Op::mark_running: return status_of(mark_task_running(f.where(), testing::queued_record(task)));
    case Op::mark_failed: return mark_task_failed(f.where(), task, session, "failure");
    case Op::send_uncertain: return mark_task_send_uncertain(f.where(), task, session, "maybe");
    case Op::finish:
      // The thread and turn ids are the ones drive binds for a task in progress, so there the call
      // describes the run it finishes.
      return finish_task_execution(f.where(), {task, "", session, "thread-1", "turn-1"}, "completed", "{}", "");
  }
  return fail("unknown op");
}

class StatusByOperation : public ::testing::TestWithParam<std::tuple<Stage, Op>> {};

// One pairing per run, on a fresh store that holds a single task. The expected outcome decides the
// path: a refusal must leave status, events and sessions as they were, a removal must empty the
// three tables, and any other success must add exactly one event.
TEST_P(StatusByOperation, AllowsOrRefusesWithItsText) {
  auto [stage, op] = GetParam();
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  std::string session = f.drive(task, stage);
  // The state is captured after drive, because reaching the stage already writes events and may
  // create a session.
  const std::string status_before = f.task_row(task).status;
  const auto events_before = f.events(task);
  const int sessions_before = f.count("SELECT COUNT(*) FROM session");

  Outcome want = expected_outcome(stage, op);
  auto got = run_op(f, op, task, session);
  if (!want.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, want.error);
    // A refusal changes nothing.
    EXPECT_EQ(f.task_row(task).status, status_before);
    EXPECT_EQ(f.events(task).size(), events_before.size());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM session"), sessions_before);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  if (op == Op::remove) {
    // Counts over whole tables are enough, as this was the only task: zero shows that its events
    // and sessions went with it.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM task"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_event"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM session"), 0);
    return;
  }
  EXPECT_EQ(f.task_row(task).status, want.new_status);
  auto events = f.events(task);
  // An assertion rather than an expectation, so that a wrong count stops the test before the last
  // event is examined.
  ASSERT_EQ(events.size(), events_before.size() + 1);
  EXPECT_EQ(events.back().type, want.event_type);
  EXPECT_EQ(events.back().from, want.event_from);
  // For an update the status stays the same, so from and to are equal, as in queued to queued.
  EXPECT_EQ(events.back().to, want.new_status);
}

// Ten stages times eight operations give 80 tests. The table allows 21 of these pairings; the
// other 59 must be refused. A stage left out of this list goes untested, even if the rules mention
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusByOperation,
    ::testing::Combine(::testing::Values(Stage::created, Stage::queued, Stage::running, Stage::submitted,
                                         Stage::thread_bound, Stage::in_progress, Stage::waiting_acceptance,
                                         Stage::completed, Stage::failed, Stage::failed_send_uncertain),
                       ::testing::Values(Op::update, Op::remove, Op::queue, Op::complete, Op::mark_running,
                                         Op::mark_failed, Op::send_uncertain, Op::finish)),
    [](const auto& param_info) {
      // Joins both names, giving for example running_submitted_mark_failed.
      return std::string(stage_name(std::get<0>(param_info.param))) + "_" + op_name(std::get<1>(param_info.param));
    });

// ---- event rows of each change ----------------------------------------------------------------

TEST(TaskEvents, AWholeRunWritesOneEventPerChangeWithItsTexts) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project, "Title", {png("", "shot")});
  // Driving to the last stage passes through every step in between, so a single run yields the
  // whole list below.
  f.drive(task, Stage::completed);
  auto events = f.events(task);
  // Each row holds type, from, to and message. The three rows from running to running record
  // progress of the session while the task status stands still.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {"created", "", "created", "任务已创建"},
      {"status_changed", "created", "queued", "任务已进入排队中"},
      {"status_changed", "queued", "running", "任务开始执行"},
      {"codex_submission_started", "running", "running", "已持久化 Codex Desktop 提交时间水位，后续禁止自动重放"},
      {"codex_thread_bound", "running", "running", "已持久化 Codex 任务专用 thread 和请求关联 ID"},
      {"codex_execution_bound", "running", "running", "已绑定 Codex thread 与 turn，继续等待可靠终态"},
      {"codex_turn_terminal", "running", "waiting_acceptance", "Codex turn 已可靠完成，等待人工验收"},
      {"status_changed", "waiting_acceptance", "completed", "任务已完成"},
  };
  // Must hold before the loop, which indexes events by the size of want.
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].type, std::get<0>(want[i])) << i;
    EXPECT_EQ(events[i].from, std::get<1>(want[i])) << i;
    EXPECT_EQ(events[i].to, std::get<2>(want[i])) << i;
    EXPECT_EQ(events[i].message, std::get<3>(want[i])) << i;
  }
  // Payloads are compared as exact strings, so the order of members counts as well. The attachment
  // made with a blank first argument to png comes back with the id "attachment-1".
  EXPECT_EQ(events[0].payload,
            R"({"attachments":[{"id":"attachment-1","name":"shot","mimeType":"image/png","dataUrl":"data:image/png;base64,AAAA"}]})");
  EXPECT_EQ(events[1].payload, "{}");
  // The time watermark is stored before the thread and turn ids are known, which is why this
  // payload has no ids yet.
  EXPECT_EQ(events[3].payload, R"({"submittedAtMs":1700000000000})");
  EXPECT_EQ(events[4].payload, R"({"clientUserMessageId":"client-1","threadId":"thread-1"})");
  EXPECT_EQ(events[5].payload, R"({"threadId":"thread-1","turnId":"turn-1"})");
  EXPECT_EQ(events[6].payload, R"({"threadId":"thread-1","turnId":"turn-1","turnStatus":"completed"})");
  auto db = f.raw();
  // Generated ids differ on each run, so only their form with the "evt" prefix is checked.
  SQLite::Statement ids(db, "SELECT id FROM task_event");
  while (ids.executeStep()) EXPECT_TRUE(is_store_id(ids.getColumn(0).getString(), "evt"));
  auto row = f.task_row(task);
  EXPECT_TRUE(row.finished_at.has_value());
}

// ---- creation and edits -----------------------------------------------------------------------

TEST(TaskCreation, ChecksInTheirOrderBeforeOpeningTheDatabase) {
  StoreFixture f;
  auto bad_attachment = TaskAttachmentRecord{"", "", "image/png", ""};
  struct Row {
    CreateTaskRequest request;
    std::string error;
  };
  // Each request has more than one thing wrong or untested, and the error shows which check comes
  // first. In the first row the project, title, prompt and attachment name are all blank, yet the
  // attachment is reported; the last names a project that does not exist, yet the blank title is
  // reported.
  for (const Row& row : {
           Row{{"  ", "", "", {bad_attachment}}, "任务附件名称不能为空（错误码：TASK_ATTACHMENT_NAME_REQUIRED）"},
           Row{{"  ", "t", "p", {}}, "请选择项目"},
           Row{{"proj_x", " ", "p", {}}, "任务标题不能为空（错误码：TASK_TITLE_REQUIRED）"},
       }) {
    auto r = create_task(f.where(), row.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, row.error);
  }
  // The database file must still be missing, which proves that these refusals came before it was
  // opened.
  EXPECT_FALSE(std::filesystem::exists(f.db_file()));
  // With every field filled in, the request gets as far as the database, where the project lookup
  // refuses it and no task row is left behind.
  auto r = create_task(f.where(), {"proj_missing", "t", "p", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "项目不存在");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task"), 0);
}

TEST(TaskCreation, StoresTrimmedValuesAndAnswersWithTheProjectAggregate) {
  StoreFixture f;
  auto project = f.make_project();
  auto other = f.make_project("Other");
  // A task in a second project shows the scope of the answer below: the task list holds only the
  // new task's project, while the project list holds both.
  f.make_task(other);
  // The project id is padded too, so trimming has to happen before the project is looked up.
  auto r = create_task(f.where(), {" " + project + " ", " 标题 ", "\n内容\n", {png("", "a")}});
  ASSERT_OK(r);
  EXPECT_TRUE(is_store_id(r->created_task_id, "task"));
  ASSERT_EQ(r->workspace.tasks.size(), 1u);
  const auto& t = r->workspace.tasks[0];
  EXPECT_EQ(t.id, r->created_task_id);
  EXPECT_EQ(t.title, "标题");
  EXPECT_EQ(t.prompt, "内容");
  EXPECT_EQ(t.status, "created");
  EXPECT_EQ(t.result_json, "{}");
  // No run has started yet, so the session and thread ids read back as empty strings.
  EXPECT_EQ(t.current_session_id, "");
  EXPECT_EQ(t.external_thread_id, "");
  ASSERT_EQ(t.attachments.size(), 1u);
  EXPECT_EQ(t.attachments[0].id, "attachment-1");
  EXPECT_EQ(r->workspace.projects.size(), 2u);
}

TEST(TaskEdit, ReplacesTheWholeAttachmentListAndKeepsAQueuedTaskQueued) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project, "T", {png("a", "one"), png("b", "two")});
  f.drive(task, Stage::queued);
  // The empty list is a replacement and not "leave unchanged": both earlier attachments disappear
  // from the task.
  auto r = update_task(f.where(), {task, " T2 ", " P2 ", {}});
  ASSERT_OK(r);
  ASSERT_EQ(r->tasks.size(), 1u);
  EXPECT_EQ(r->tasks[0].status, "queued");
  EXPECT_EQ(r->tasks[0].title, "T2");
  EXPECT_TRUE(r->tasks[0].attachments.empty());
  // The "created" event still holds the old list.
  EXPECT_NE(f.events(task)[0].payload.find("\"one\""), std::string::npos);
  // An unknown id and a blank id share the code TASK_NOT_FOUND but differ in their text, so the
  // blank case is recognised separately.
  auto missing = update_task(f.where(), {"task_missing", "t", "p", {}});
  EXPECT_EQ(missing.error().text, "任务不存在或已被删除（错误码：TASK_NOT_FOUND）");
  auto blank = update_task(f.where(), {" ", "t", "p", {}});
  EXPECT_EQ(blank.error().text, "任务 ID 不能为空（错误码：TASK_NOT_FOUND）");
  auto blank_delete = delete_task(f.where(), "\t");
  EXPECT_EQ(blank_delete.error().text, "任务 ID 不能为空（错误码：TASK_NOT_FOUND）");
}

// ---- queueing and acceptance ------------------------------------------------------------------

TEST(TaskQueue, RequeueingAFailedTaskClearsItsErrorAndKeepsItsLastSession) {
  StoreFixture f;
  auto project = f.make_project("P", "base");
  auto task = f.make_task(project, "T", {png("x", "img")});
  auto session = f.drive(task, Stage::failed);
  EXPECT_EQ(f.task_row(task).last_error, "boom");
  auto record = queue_task(f.where(), task);
  ASSERT_OK(record);
  EXPECT_EQ(record->task_id, task);
  // The project's base prompt is placed ahead of the task's own, each under its heading. The
  // record returned by queueing already holds the joined text.
  EXPECT_EQ(record->prompt, "项目基础提示词：\nbase\n\n任务内容：\nPrompt of T");
  EXPECT_EQ(record->workspace_path, f.workspace());
  ASSERT_EQ(record->attachments.size(), 1u);
  auto row = f.task_row(task);
  EXPECT_EQ(row.status, "queued");
  EXPECT_EQ(row.last_error, "");
  EXPECT_TRUE(row.queued_at.has_value());
  // The task keeps pointing at the failed session after it has been queued again.
  EXPECT_EQ(row.current_session_id, session);
}

// Once the prompt may have reached Codex the task is never queued again, whether the run ended as
// send-uncertain or failed after its watermark was stored; the pre-check says so before the gate.
TEST(TaskQueue, APossiblySentTaskIsRefusedByThePreCheckAndInsideTheTransaction) {
  StoreFixture f;
  auto project = f.make_project();
  const std::string refusal = "任务发送结果不确定，必须先人工对账，禁止再次入队（错误码：CODEX_SEND_UNCERTAIN）";

  auto uncertain = f.make_task(project, "U");
  f.drive(uncertain, Stage::failed_send_uncertain);
  EXPECT_EQ(ensure_task_queue_retry_allowed(f.where(), uncertain).error().text, refusal);
  EXPECT_EQ(queue_task(f.where(), uncertain).error().text, refusal);

  auto after_watermark = f.make_task(project, "W");
  auto session = f.drive(after_watermark, Stage::submitted);
  EXPECT_OK(ensure_task_queue_retry_allowed(f.where(), after_watermark));  // still running: its status refuses
  // This refusal comes from the task status: a running task cannot be queued, whatever its session
  // says.
  EXPECT_EQ(queue_task(f.where(), after_watermark).error().text, "当前状态不能进入排队中");
  // The caller reports an ordinary failure, but as the watermark is already stored the session
  // becomes sendUncertain, and from then on the uncertain refusal applies.
  ASSERT_OK(mark_task_failed(f.where(), after_watermark, session, "lost"));
  EXPECT_EQ(f.session(session)->external_status, "sendUncertain");
  EXPECT_EQ(ensure_task_queue_retry_allowed(f.where(), after_watermark).error().text, refusal);
  EXPECT_EQ(queue_task(f.where(), after_watermark).error().text, refusal);

  // A session left at the watermark by an older run is refused the same way.
  auto legacy = f.make_task(project, "L");
  auto legacy_session = f.drive(legacy, Stage::failed);
  {
    // The inner scope closes this direct connection before the store functions open the database
    // again.
    auto db = f.raw();
    // Only the session is altered. The task stays an ordinary failed one, which could otherwise be
    // queued again, so the refusal has to come from the session's external_status.
    SQLite::Statement st(db, "UPDATE session SET external_status = 'cdpSubmitStarted' WHERE id = ?1");
    st.bind(1, legacy_session);
    st.exec();
  }
  EXPECT_EQ(ensure_task_queue_retry_allowed(f.where(), legacy).error().text, refusal);
  EXPECT_EQ(queue_task(f.where(), legacy).error().text, refusal);

  // Unknown ids and a database without tasks pass the pre-check; queueing reports the missing row.
  EXPECT_OK(ensure_task_queue_retry_allowed(f.where(), "task_missing"));
  EXPECT_EQ(queue_task(f.where(), "task_missing").error().text, "任务管理数据库操作失败：Query returned no rows");
  // A second fixture in which no project or task was ever made, to cover the pre-check on a store
  // without tasks.
  StoreFixture empty;
  EXPECT_OK(ensure_task_queue_retry_allowed(empty.where(), "task_x"));
}

// Acceptance closes the task and its session together. A second call finds the task already
// completed and gets the ordinary status refusal, so repeating it changes nothing.
TEST(TaskAcceptance, CompletesTaskAndSessionOnceAndRefusesUnknownIds) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto session = f.drive(task, Stage::waiting_acceptance);
  auto r = complete_task(f.where(), task);
  ASSERT_OK(r);
  EXPECT_EQ(f.session(session)->status, "completed");
  EXPECT_EQ(f.session(session)->last_error, "");
  EXPECT_EQ(complete_task(f.where(), task).error().text, "只有待验收任务可以标记为已完成");
  EXPECT_EQ(complete_task(f.where(), "task_missing").error().text, "任务管理数据库操作失败：Query returned no rows");
}

// Makes the session disagree with its task, then checks that acceptance is undone as a whole: the
// task keeps its status and no event is added.
TEST(TaskAcceptance, ASessionThatMovedOnRollsBackTheTaskToo) {
  StoreFixture f;
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto session = f.drive(task, Stage::waiting_acceptance);
  {
    auto db = f.raw();
    // Needs no WHERE clause, since the store holds just this one session.
    db.exec("UPDATE session SET status = 'failed'");
  }
  EXPECT_EQ(complete_task(f.where(), task).error().text, "会话验收状态 CAS 未命中，已拒绝部分完成");
  EXPECT_EQ(f.task_row(task).status, "waiting_acceptance");
  // The last event is still the one from the end of the run, so the status_changed row was rolled
  // back or never written.
  EXPECT_EQ(f.events(task).back().type, "codex_turn_terminal");
  (void)session;
}

// Update, complete and delete return an error here although their change is stored. A caller
// therefore cannot take this error to mean that nothing happened, and each refusal below is
// followed by a look at the stored row.
TEST(TaskLifecycle, ChangesToATaskOfADeletedProjectCommitThenReportTheMissingProject) {
  StoreFixture f;
  auto project = f.make_project();
  auto edited = f.make_task(project, "E");
  auto accepted = f.make_task(project, "A");
  auto removed = f.make_task(project, "R");
  // Despite its name this task is never driven, so it is still in created when queueing is tried.
  auto queued = f.make_task(project, "Q");
  f.drive(accepted, Stage::waiting_acceptance);
  // Deleting the project leaves its tasks in place, and they can still be changed by id.
  ASSERT_OK(delete_project(f.where(), project));
  const std::string missing = "指定项目不存在或已被删除（错误码：TASK_PROJECT_NOT_FOUND）";
  EXPECT_EQ(update_task(f.where(), {edited, "New", "p", {}}).error().text, missing);
  EXPECT_EQ(f.task_row(edited).title, "New");
  EXPECT_EQ(complete_task(f.where(), accepted).error().text, missing);
  EXPECT_EQ(f.task_row(accepted).status, "completed");
  EXPECT_EQ(delete_task(f.where(), removed).error().text, missing);
  // Looked up by title, which is unique among the four tasks, to show that the row is gone despite
  // the error.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task WHERE title = 'R'"), 0);
  // Queueing reads the live project first, so nothing changes.
  EXPECT_EQ(queue_task(f.where(), queued).error().text, "任务管理数据库操作失败：Query returned no rows");
  EXPECT_EQ(f.task_row(queued).status, "created");
}

}  // namespace
}  // namespace tw::task_store
