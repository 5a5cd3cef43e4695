/*
 * Tests the dispatcher's limit, tick, worker and recovery pass against a task store on disk, with
 * no thread started and no Codex page. DispatchWorld keeps each thread the dispatcher asks for in
 * a list, and a test plays a worker or monitor by calling its body itself, which fixes the order
 * of events. ScriptedSubmitter stands where the page would be and decides whether the gate opens
 * and how a submission ends. A typical test drives tasks to a stage, scripts the page, runs one
 * entry point, then compares the store's rows, the reported codes and the started threads.
 */
#include "desktop/task_dispatch/detail/dispatcher.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "desktop/task_dispatch/dispatch_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_dispatch {
namespace {

using namespace std::chrono_literals;
using task_store::testing::StoreFixture;
using testing::CodexWorld;
using testing::thread_answer;
using testing::turn;

// The driver as scripted by a test: the gate's refusal, and what the page does with a submission.
class ScriptedSubmitter final : public CodexSubmitter {
 public:
  // When set, the step is not run at all, so the task is not marked running and stays queued.
  std::optional<Error> gate_refusal;
  // Must be set by a test whose worker gets as far as submitting: calling an empty std::function
  // throws. It receives the persist callback and decides itself whether a watermark is stored
  // before it answers.
  std::function<codex_cdp::CdpResult<codex_cdp::NewChatSubmission>(std::string_view workspace, std::string_view prompt,
                                                                    const codex_cdp::PersistSubmission&)>
      page;
  // Filled before the page is asked, so failed submissions are listed too and an empty list proves
  // that nothing reached the page.
  std::vector<std::string> prompts;

  Status with_execution_gate(const std::function<Status()>& step) override {
    if (gate_refusal) return fail(*gate_refusal);
    // Runs on the caller's thread and takes no lock, so these tests do not cover two workers
    // competing for the gate.
    return step();
  }
  codex_cdp::CdpResult<codex_cdp::NewChatSubmission> submit_new_chat(
      std::string_view workspace, std::string_view prompt, const std::vector<codex_cdp::CdpAttachment>&,
      const codex_cdp::PersistSubmission& persist) override {
    prompts.emplace_back(prompt);
    return page(workspace, prompt, persist);
  }
};

// Adds the submitter, a config file and the list of started threads to CodexWorld. The base is
// built first, which the initializers below rely on when they use the store.
struct DispatchWorld : CodexWorld {
  std::shared_ptr<ScriptedSubmitter> submitter = std::make_shared<ScriptedSubmitter>();
  // Only the path is set here. Until write_limit creates the file, reading the config fails and
  // the limit is the default of 3.
  std::filesystem::path config_file = store.data_dir() / "tidewell-config.json";
  std::vector<BackgroundThread> started;
  std::string project = store.make_project();

  DispatchServices services() {
    // The lambdas capture this world by pointer, so it must neither move nor end before the
    // services do. The last member, ended, stays empty, which run() takes as "not ended": a test
    // that calls run() has to set it, or the loop goes on forever.
    return DispatchServices{monitor_services(), submitter,
                            [this] { return app_core::read_local_config_document_at(config_file); },
                            [this](BackgroundThread t) {
                              started.push_back(std::move(t));
                              // Reports the thread as started although its body has not run. The
                              // dispatcher therefore keeps the task id among its active workers
                              // until a test calls that body.
                              return true;
                            },
                            {}};
  }
  void write_limit(const std::string& member_json) const {
    // The value is spliced in as raw JSON, so the caller picks its type: 1 writes a number, while
    // "\"1\"" writes a string.
    fixtures::write_text(config_file, R"({"version":1,"updatedAt":"2025-01-01T00:00:00Z","items":{"tidewell.settings.v1":{"taskConcurrencyLimit":)" +
                                          member_json + "}}}");
  }
  // Keeps the order in which the threads were asked for, so tests can check which task came first.
  std::vector<std::string> started_ids(BackgroundThread::Kind kind) const {
    std::vector<std::string> out;
    for (const auto& t : started) {
      if (t.kind == kind) out.push_back(t.task_id);
    }
    return out;
  }
  std::string queued_task(const std::string& title) {
    auto id = store.make_task(project, title);
    store.drive(id, StoreFixture::Stage::queued);
    return id;
  }
  std::string prompt_of(const std::string& task_id) const {
    // Built from the row as it stands now with the store's own function, so the expectation
    // follows the stored prompt instead of repeating its wording.
    return task_store::build_task_execution_prompt("", store.task_row(task_id).prompt);
  }
};

// ---- concurrency limit ------------------------------------------------------------------------

struct LimitCase {
  // The JSON of the document's items member. It must parse, because the test dereferences the
  // result unchecked.
  const char* items;
  std::int64_t limit;
};

// GoogleTest finds this through the argument's namespace and prints the case readably instead of
// as raw bytes. The other PrintTo overloads here serve the same purpose.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.items; }

class ConcurrencyLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ConcurrencyLimit, CountsOnlyAnIntegerFromOneToTen) {
  app_core::LocalConfigDocument doc;
  doc.items = *parse_json(GetParam().items);
  EXPECT_EQ(task_concurrency_limit(doc), GetParam().limit) << GetParam().items;
}

// Covers both ends of the range, 1 and 10, and their outer neighbours 0 and 11, which fall back to
// 3 rather than being clamped. 18446744073709551615 is the largest unsigned 64-bit value and would
// turn into -1 in a signed read; -1 itself takes the signed branch. The last three rows lack the
// member, have settings that are no object, and have no settings.
INSTANTIATE_TEST_SUITE_P(
    Table, ConcurrencyLimit,
    ::testing::Values(LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":1}})", 1},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":10}})", 10},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":7}})", 7},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":0}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":11}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":2.5}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":-1}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":"4"}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":true}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{"taskConcurrencyLimit":18446744073709551615}})", 3},
                      LimitCase{R"({"tidewell.settings.v1":{}})", 3}, LimitCase{R"({"tidewell.settings.v1":[1]})", 3},
                      LimitCase{R"({})", 3}));

TEST(ConcurrencyLimitDocument, AnUnreadableDocumentGivesThree) {
  // The error converts to a failed Result, which is turned away before the document is touched.
  EXPECT_EQ(task_concurrency_limit(fail("读取失败")), 3);
}

// ---- tick ---------------------------------------------------------------------------------------

TEST(DispatcherTick, StartsOneWorkerPerFreeSlotForTheEarliestQueuedTasks) {
  // "0" and the string "1" both expect three workers. Had the string been read as a number, it
  // would give one, so this row tells the two apart.
  for (auto [limit_json, expected] : {std::pair{"1", 1u}, std::pair{"3", 3u}, std::pair{"0", 3u}, std::pair{"\"1\"", 3u}}) {
    DispatchWorld w;
    w.write_limit(limit_json);
    std::vector<std::string> queued;
    // Four tasks, one more than the largest expectation, so that a tick which ignored the limit
    // would show.
    for (int i = 0; i < 4; ++i) queued.push_back(w.queued_task("T" + std::to_string(i)));
    CodexTaskDispatcher dispatcher(w.services());
    dispatcher.tick();
    // Compares ids and order: the workers must belong to the front of the queue.
    EXPECT_EQ(w.started_ids(BackgroundThread::Kind::worker),
              std::vector<std::string>(queued.begin(), queued.begin() + expected))
        << limit_json;
  }
}

// The dispatcher thread is never joined: once the application has ended it starts nothing more, so
// it cannot meet a store or a library the process is tearing down.
TEST(DispatcherRun, EndsWithTheApplication) {
  {
    DispatchWorld w;
    w.queued_task("T0");
    auto services = w.services();
    // True at the first question, so run() returns before the recovery pass and before any tick.
    services.ended = [] { return true; };
    CodexTaskDispatcher(services).run();
    EXPECT_TRUE(w.started.empty());
  }
  DispatchWorld w;
  w.write_limit("1");
  w.queued_task("T0");
  w.queued_task("T1");
  auto services = w.services();
  int asked = 0;
  // The counter reads 1 before the recovery pass and 2 before the first tick, neither above 2,
  // then 3 at the next loop check, which ends the run. The pause in between passes on the manual
  // clock.
  services.ended = [&asked] { return ++asked > 2; };  // before the recovery pass, then one tick
  CodexTaskDispatcher(services).run();
  EXPECT_EQ(w.started_ids(BackgroundThread::Kind::worker).size(), 1u);
}

TEST(DispatcherTick, RunningTasksTakeTheirSlots) {
  DispatchWorld w;  // no config document: the limit is 3
  // Two running tasks out of a limit of 3 leave one slot for the two tasks queued below.
  for (int i = 0; i < 2; ++i) w.store.drive(w.store.make_task(w.project, "R" + std::to_string(i)), StoreFixture::Stage::running);
  const auto first = w.queued_task("Q0");
  w.queued_task("Q1");
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.tick();
  EXPECT_EQ(w.started_ids(BackgroundThread::Kind::worker), std::vector<std::string>{first});

  // With a third running task the count equals the limit, and the tick returns before it reads the
  // queue. The list is cleared first so that the earlier worker does not count.
  w.store.drive(w.store.make_task(w.project, "R2"), StoreFixture::Stage::running);
  w.started.clear();
  dispatcher.tick();
  EXPECT_TRUE(w.started.empty());
}

TEST(DispatcherTick, ATaskWhoseWorkerStillRunsIsNotStartedAgain) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  // This code is not in the table of worker failures, so the report below carries the general
  // TASK_EXECUTION_FAILED.
  w.submitter->gate_refusal = coded_error("CODEX_DESKTOP_NOT_CONNECTED", "Codex Desktop 尚未建立本机连接");
  // One dispatcher serves all three ticks, because the set of tasks with an active worker lives in
  // it.
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.tick();
  // The store still lists the task as queued. What stops a second worker is the task id left in
  // the dispatcher's set by the first tick.
  dispatcher.tick();
  ASSERT_EQ(w.started.size(), 1u);

  // The worker ends refused by the gate: the task stays queued and the next tick tries again.
  auto body = std::move(w.started[0].body);
  // As its last act the body removes its task id from the set, which is what lets the third tick
  // start a worker again.
  body();
  EXPECT_EQ(w.store.task_row(task).status, "queued");
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>{"TASK_EXECUTION_FAILED"});
  dispatcher.tick();
  EXPECT_EQ(w.started.size(), 2u);
}

// Workers waiting for the gate hold their slots: once the first is marked running, the next tick
// must not start one for a task behind the others, or all of them would run at once.
TEST(DispatcherTick, WorkersWaitingForTheGateHoldTheirSlots) {
  DispatchWorld w;  // the limit is 3
  std::vector<std::string> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(w.queued_task("Q" + std::to_string(i)));
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.tick();
  ASSERT_EQ(w.started_ids(BackgroundThread::Kind::worker), std::vector<std::string>(queued.begin(), queued.begin() + 3));
  // The first worker has the gate and marked its task running; the other two still wait.
  ASSERT_OK(task_store::mark_task_running(w.store.where(), task_store::testing::queued_record(queued[0])));
  // One task runs, so 3 - 1 = 2 slots are free. Q1 and Q2 use them up although both are skipped as
  // already having a worker, and the loop stops before Q3. If skipped tasks cost no slot, Q3 would
  // get a fourth worker.
  dispatcher.tick();
  EXPECT_EQ(w.started.size(), 3u);
}

TEST(DispatcherTick, AThreadTheSystemRefusesFreesItsTaskForTheNextTick) {
  DispatchWorld w;
  w.queued_task("Q");
  int attempts = 0;
  auto services = w.services();
  // Refuses the first thread and accepts the second. Had the refused task's id stayed in the set,
  // the second tick would skip it and attempts would remain 1.
  services.start_thread = [&](BackgroundThread) { return ++attempts > 1; };
  CodexTaskDispatcher dispatcher(services);
  dispatcher.tick();
  dispatcher.tick();
  EXPECT_EQ(attempts, 2);
}

// ---- worker -------------------------------------------------------------------------------------

TEST(Worker, AThreadFoundAfterEnterIsBoundAndMonitored) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  const auto workspace = w.store.workspace();
  // A thread in the same workspace from before the send. The worker lists it as known before
  // submitting, so the later search has an older thread it must not pick.
  fixtures::ThreadRow existing;
  existing.id = "old-thread";
  existing.cwd = workspace;
  w.write_threads({existing});
  std::int64_t watermark = 0;
  w.submitter->page = [&](std::string_view ws, std::string_view prompt, const codex_cdp::PersistSubmission& persist)
      -> codex_cdp::CdpResult<codex_cdp::NewChatSubmission> {
    // The watermark is stored before the session file appears, since the search accepts a thread
    // by its time relative to it. The file is dated 2099 so that it is later than the watermark
    // whatever the test clock shows.
    watermark = codex_cdp::current_unix_millis(w.clock);
    if (auto stored = persist(watermark); !stored) return codex_cdp::cdp_fail(codex_cdp::pre_submission_failure("X", "persist"));
    // What Codex does after Enter: a new session file whose first user message is the prompt.
    w.write_thread_session("thread-new", std::string(ws), std::string(prompt), "2099-01-01T00:00:00.000Z",
                           "2099-01-01T00:00:00");
    // The page names a different thread than the session file does. The binding to thread-new
    // below shows that the file decides.
    return codex_cdp::NewChatSubmission{"thread-the-page-showed", watermark};
  };
  execute_dispatched_codex_task(w.services(), task_store::testing::queued_record(task));
  // The text after << is evaluated only when the check fails, and then there is an error to index.
  EXPECT_TRUE(w.reporter->errors().empty()) << w.reporter->errors()[0].failure_text;
  EXPECT_EQ(w.submitter->prompts, std::vector<std::string>{w.prompt_of(task)});
  const auto session = w.store.session(w.store.task_row(task).current_session_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->external_thread_id, "thread-new");
  // The worker makes this id itself before submitting, so only its form can be checked.
  EXPECT_TRUE(crypto::is_uuid_v4(session->external_client_message_id));
  EXPECT_EQ(w.started_ids(BackgroundThread::Kind::monitor), std::vector<std::string>{task});
  EXPECT_EQ(w.reporter->updates(), std::vector<std::string>{task});  // marked running; binding is silent

  // The monitor it started follows the new thread.
  w.threads->answer(thread_answer(Json::array({turn("turn-1", "completed", "done")})));
  // The answer has to be scripted before the body runs here, or the monitor's first look would
  // fail.
  w.started.back().body();
  EXPECT_EQ(w.threads->asked(), std::vector<std::string>{"thread-new"});
  EXPECT_EQ(w.store.task_row(task).status, "waiting_acceptance");
}

TEST(Worker, EditsMadeWhileWaitingAreWhatIsSubmitted) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  auto stale = task_store::testing::queued_record(task);
  // Differs from the stored prompt, so the test can tell the record handed to the worker from the
  // one read again when the task is marked running.
  stale.prompt = "the prompt as queued long ago";
  w.submitter->page = [](std::string_view, std::string_view, const codex_cdp::PersistSubmission&)
      -> codex_cdp::CdpResult<codex_cdp::NewChatSubmission> {
    // Failing here ends the worker right after the prompt was handed over, with no search for a
    // thread.
    return codex_cdp::cdp_fail(codex_cdp::pre_submission_failure("CODEX_CDP_NEW_CHAT_FAILED", "新建失败"));
  };
  execute_dispatched_codex_task(w.services(), stale);
  EXPECT_EQ(w.submitter->prompts, std::vector<std::string>{w.prompt_of(task)});
}

// A way for the page to fail, the code it must be reported under, and the external status the
// session must end with.
struct PageFailureCase {
  const char* name;
  codex_cdp::CodexCdpFailure failure;
  const char* recorded_code;
  const char* external_status;
};

void PrintTo(const PageFailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerPageFailure : public ::testing::TestWithParam<PageFailureCase> {};

TEST_P(WorkerPageFailure, IsRecordedUnderItsCodeAndFailsTheTask) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  const auto failure = GetParam().failure;
  w.submitter->page = [&](std::string_view, std::string_view, const codex_cdp::PersistSubmission& persist)
      -> codex_cdp::CdpResult<codex_cdp::NewChatSubmission> {
    // An uncertain failure means Enter may have been pressed, so the watermark is stored first, as
    // it would be by then. The other failures come before that point and store none.
    if (failure.uncertain) (void)persist(testing::kDriverWatermark);
    return codex_cdp::cdp_fail(failure);
  };
  execute_dispatched_codex_task(w.services(), task_store::testing::queued_record(task));
  ASSERT_FALSE(w.reporter->errors().empty());
  EXPECT_EQ(w.reporter->errors()[0].code, GetParam().recorded_code);
  const auto row = w.store.task_row(task);
  EXPECT_EQ(row.status, "failed");
  // The row keeps the message the reporter returned, so the stored error and the reported code
  // must agree.
  EXPECT_EQ(row.last_error, with_code("后台任务失败", GetParam().recorded_code));
  EXPECT_EQ(w.store.session(row.current_session_id)->external_status, GetParam().external_status);
  // One update for the move to running and one for the move to failed.
  EXPECT_EQ(w.reporter->updates(), (std::vector<std::string>{task, task}));
  EXPECT_TRUE(w.started.empty());
}

// The first three fail before sending: their code is put into the error text and looked up again
// there, so a code unknown to the table becomes TASK_EXECUTION_FAILED. The last one may have been
// sent. It is reported directly under the failure's own code and ends as sendUncertain, without
// passing through the table.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerPageFailure,
    ::testing::Values(
        PageFailureCase{"too_large", codex_cdp::pre_submission_failure("CODEX_CDP_PROMPT_TOO_LARGE", "任务内容过大"),
                        "CODEX_CDP_PROMPT_TOO_LARGE", "localFailure"},
        PageFailureCase{"target_invalid", codex_cdp::pre_submission_failure("CODEX_CDP_TARGET_INVALID", "目标无效"),
                        "CODEX_CDP_TARGET_INVALID", "localFailure"},
        PageFailureCase{"code_outside_the_table", codex_cdp::pre_submission_failure("CODEX_CDP_SOMETHING_NEW", "新"),
                        "TASK_EXECUTION_FAILED", "localFailure"},
        PageFailureCase{"maybe_sent", codex_cdp::protocol_failure_at(true, "enter"), "CODEX_SEND_UNCERTAIN",
                        "sendUncertain"}),
    [](const auto& row) { return std::string(row.param.name); });

struct WorkerCodeCase {
  const char* name;
  const char* text;
  const char* code;
};

void PrintTo(const WorkerCodeCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailureCode : public ::testing::TestWithParam<WorkerCodeCase> {};

TEST_P(WorkerFailureCode, IsTheFirstCodeOfTheTableThatTheTextCarries) {
  EXPECT_EQ(worker_failure_code(GetParam().text), GetParam().code);
}

// A code matches only in full-width brackets that close right after it, which rules out the row
// with a diagnostic ID, the longer code, the half-width brackets and the bare code. Where a text
// carries two codes, CODEX_NOT_CONNECTED wins although it comes second, because it is the table's
// second entry and CODEX_CDP_TARGET_INVALID its last.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerFailureCode,
    ::testing::Values(
        WorkerCodeCase{"at_the_end", "提交失败（错误码：CODEX_CDP_PROMPT_TOO_LARGE）", "CODEX_CDP_PROMPT_TOO_LARGE"},
        WorkerCodeCase{"first_row", "（错误码：CODEX_CDP_TARGET_CHECK_FAILED）", "CODEX_CDP_TARGET_CHECK_FAILED"},
        WorkerCodeCase{"last_row", "x（错误码：CODEX_CDP_TARGET_INVALID）y", "CODEX_CDP_TARGET_INVALID"},
        WorkerCodeCase{"with_diagnostic_id", "…（错误码：CODEX_CDP_TARGET_INVALID，诊断 ID：abc）",
                       "TASK_EXECUTION_FAILED"},
        WorkerCodeCase{"table_order_not_text_order",
                       "a（错误码：CODEX_CDP_TARGET_INVALID）b（错误码：CODEX_NOT_CONNECTED）", "CODEX_NOT_CONNECTED"},
        WorkerCodeCase{"a_code_outside_the_table_first",
                       "a（错误码：CODEX_DESKTOP_NOT_CONNECTED）b（错误码：CODEX_CDP_CONNECT_FAILED）",
                       "CODEX_CDP_CONNECT_FAILED"},
        WorkerCodeCase{"gate_refusal", "Codex 未连接（错误码：CODEX_DESKTOP_NOT_CONNECTED）", "TASK_EXECUTION_FAILED"},
        WorkerCodeCase{"longer_code", "（错误码：CODEX_CDP_TARGET_INVALID_X）", "TASK_EXECUTION_FAILED"},
        WorkerCodeCase{"half_width_brackets", "(错误码：CODEX_CDP_PROMPT_TOO_LARGE)", "TASK_EXECUTION_FAILED"},
        WorkerCodeCase{"bare_code", "CODEX_CDP_PROMPT_TOO_LARGE", "TASK_EXECUTION_FAILED"},
        WorkerCodeCase{"no_code", "任务工作目录不是已存在目录", "TASK_EXECUTION_FAILED"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Worker, NoThreadFoundAfterEnterMakesTheSendUncertain) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  w.submitter->page = [&](std::string_view, std::string_view, const codex_cdp::PersistSubmission& persist)
      -> codex_cdp::CdpResult<codex_cdp::NewChatSubmission> {
    (void)persist(testing::kDriverWatermark);
    // Reports a successful send with no thread id, and no session file is written, so the search
    // that follows has nothing to find.
    return codex_cdp::NewChatSubmission{std::nullopt, testing::kDriverWatermark};
  };
  execute_dispatched_codex_task(w.services(), task_store::testing::queued_record(task));
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>{"CODEX_SEND_UNCERTAIN"});
  EXPECT_EQ(w.reporter->errors()[0].failure_text, kRecoveryTimedOutText);
  // The search used up its whole time limit, but on the manual clock, so the test does not wait
  // for it.
  EXPECT_GE(w.clock.slept(), kRecoveryTimeLimit);
  const auto row = w.store.task_row(task);
  EXPECT_EQ(w.store.session(row.current_session_id)->external_status, "sendUncertain");
  // Queueing it again is refused: the prompt may be in Codex already.
  EXPECT_FALSE(task_store::queue_task(w.store.where(), task));
}

TEST(Worker, AWorkspaceThatIsGoneFailsTheTaskBeforeAnythingIsTyped) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  // Removed after queueing, so the task is taken and marked running before the folder is found
  // missing. That is why it ends failed instead of staying queued.
  std::filesystem::remove_all(w.store.workspace());
  execute_dispatched_codex_task(w.services(), task_store::testing::queued_record(task));
  // No page is scripted either: reaching the submission would throw.
  EXPECT_TRUE(w.submitter->prompts.empty());
  ASSERT_EQ(w.reporter->errors().size(), 1u);
  EXPECT_EQ(w.reporter->errors()[0].code, "TASK_EXECUTION_FAILED");
  EXPECT_TRUE(w.reporter->errors()[0].failure_text.starts_with(kWorkspaceGoneText));
  EXPECT_EQ(w.store.task_row(task).status, "failed");
}

TEST(Worker, ASecondWorkerForTheSameQueueingIsRefusedAndTouchesNothing) {
  DispatchWorld w;
  const auto task = w.queued_task("Q");
  w.store.drive(w.store.make_task(w.project, "other"), StoreFixture::Stage::created);
  // Plays the first worker, which has already taken the task from the queue.
  ASSERT_TRUE(task_store::mark_task_running(w.store.where(), task_store::testing::queued_record(task)));
  execute_dispatched_codex_task(w.services(), task_store::testing::queued_record(task));
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>{"TASK_EXECUTION_FAILED"});
  // The refused worker got no session id, so it reports the error and returns without writing.
  // Marking the task failed here would end the first worker's run.
  EXPECT_EQ(w.store.task_row(task).status, "running");
  EXPECT_TRUE(w.submitter->prompts.empty());
}

// ---- recovery pass ------------------------------------------------------------------------------

TEST(RecoveryPass, ABoundThreadGetsAMonitorWithItsTurnAndNothingElse) {
  DispatchWorld w;
  const auto with_turn = w.store.make_task(w.project, "A");
  // This task has a turn id beside its thread, while the second below has a thread only. Both need
  // just a monitor, since a thread is already bound.
  w.store.drive(with_turn, StoreFixture::Stage::in_progress);
  const auto thread_only = w.store.make_task(w.project, "B");
  w.store.drive(thread_only, StoreFixture::Stage::thread_bound);
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.reconcile_codex_tasks();
  auto monitors = w.started_ids(BackgroundThread::Kind::monitor);
  // Sorted on both sides because the order in which running tasks are listed is not part of this
  // test.
  std::sort(monitors.begin(), monitors.end());
  auto expected = std::vector<std::string>{with_turn, thread_only};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(monitors, expected);
  EXPECT_TRUE(w.reporter->errors().empty());
  EXPECT_TRUE(w.reporter->updates().empty());

  // The monitor of the first carries turn-1: of two turns it picks that one.
  for (auto& t : w.started) {
    // Only this monitor is run, so the single scripted answer cannot be taken by the other one.
    if (t.task_id != with_turn) continue;
    // The unfinished turn comes first. A monitor that took the first turn would not see a
    // completed one.
    w.threads->answer(thread_answer(Json::array({turn("turn-0", "inProgress"), turn("turn-1", "completed", "ok")})));
    t.body();
  }
  EXPECT_EQ(w.store.task_row(with_turn).status, "waiting_acceptance");
}

TEST(RecoveryPass, AWatermarkWithOneMatchingThreadIsBoundAndMonitored) {
  DispatchWorld w;
  const auto task = w.store.make_task(w.project, "A");
  const auto session = w.store.drive(task, StoreFixture::Stage::submitted);
  // Written before the pass, with the default times just after the driver's watermark and the
  // exact prompt the task would have sent, so the search finds one match.
  w.write_thread_session("thread-found", w.store.workspace(), w.prompt_of(task));
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.reconcile_codex_tasks();
  EXPECT_TRUE(w.reporter->errors().empty());
  EXPECT_EQ(w.store.session(session)->external_thread_id, "thread-found");
  // The id stored with the submission is kept. Recovery binds with it and does not make a new one.
  EXPECT_EQ(w.store.session(session)->external_client_message_id, "client-1");
  EXPECT_EQ(w.started_ids(BackgroundThread::Kind::monitor), std::vector<std::string>{task});
  // Binding changes nothing the task list shows, so no update is sent.
  EXPECT_TRUE(w.reporter->updates().empty());
}

struct UncertainCase {
  const char* name;
  // Neither 0 nor 2 decides the matter: with none there is nothing to bind, and with two it is
  // unclear which one this task started.
  int matching_threads;
  bool corrupt_watermark;
  // In the order they are reported.
  std::vector<std::string> codes;
};

void PrintTo(const UncertainCase& c, std::ostream* os) { *os << c.name; }

class RecoveryPassUncertain : public ::testing::TestWithParam<UncertainCase> {};

TEST_P(RecoveryPassUncertain, MarksTheSendUncertainAndNeverSendsAgain) {
  DispatchWorld w;
  const auto task = w.store.make_task(w.project, "A");
  const auto session = w.store.drive(task, StoreFixture::Stage::submitted);
  // The threads start at 22:13:21 and 22:13:22, both after the watermark of 22:13:20. The second
  // is a single digit, so this holds for up to nine threads.
  for (int i = 0; i < GetParam().matching_threads; ++i) {
    w.write_thread_session("thread-" + std::to_string(i), w.store.workspace(), w.prompt_of(task),
                           "2023-11-14T22:13:2" + std::to_string(i + 1) + ".000Z",
                           "2023-11-14T22:13:2" + std::to_string(i + 1));
  }
  // Cuts the stored JSON short so that loading the submission fails. This overwrites each session
  // row, which here is just the one.
  if (GetParam().corrupt_watermark) w.store.raw().exec("UPDATE session SET external_url = '{\"version\":1'");
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.reconcile_codex_tasks();
  EXPECT_EQ(w.reporter->codes(), GetParam().codes);
  EXPECT_EQ(w.store.session(session)->external_status, "sendUncertain");
  EXPECT_EQ(w.store.task_row(task).status, "failed");
  // A single update: the pass changes the task once, even when it reports two codes.
  EXPECT_EQ(w.reporter->updates(), std::vector<std::string>{task});
  EXPECT_TRUE(w.started.empty());
  // The prompt may already be in Codex, so the store must refuse to queue the task again.
  EXPECT_FALSE(task_store::queue_task(w.store.where(), task));
}

// The last row has one matching thread on purpose: it would be bound if the watermark could be
// read, so the uncertain result comes from the failed load alone. That failure is reported first
// under its own code, then as an uncertain send.
INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryPassUncertain,
    ::testing::Values(UncertainCase{"no_matching_thread", 0, false, {"CODEX_SEND_UNCERTAIN"}},
                      UncertainCase{"two_matching_threads", 2, false, {"CODEX_SEND_UNCERTAIN"}},
                      UncertainCase{"unreadable_watermark", 1, true,
                                    {"CDP_SUBMISSION_RECOVERY_LOAD_FAILED", "CODEX_SEND_UNCERTAIN"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RecoveryPass, NoWatermarkMeansEnterWasNeverPressedAndTheTaskFails) {
  DispatchWorld w;
  const auto task = w.store.make_task(w.project, "A");
  // This stage has a session but neither a thread nor a watermark.
  const auto session = w.store.drive(task, StoreFixture::Stage::running);
  CodexTaskDispatcher dispatcher(w.services());
  dispatcher.reconcile_codex_tasks();
  EXPECT_EQ(w.reporter->codes(), std::vector<std::string>{"RECONCILE_IDENTIFIERS_MISSING"});
  const auto row = w.store.task_row(task);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.last_error, with_code("后台任务失败", "RECONCILE_IDENTIFIERS_MISSING"));
  EXPECT_EQ(w.reporter->updates(), std::vector<std::string>{task});
  EXPECT_TRUE(w.started.empty());
  // No time was slept, as the pass fails the task without searching for a thread.
  EXPECT_EQ(w.clock.slept(), Clock::Duration::zero());
}

}  // namespace
}  // namespace tw::task_dispatch
