// The task and project cores of the private RPC on a real task database: what a client may read of
// each failure, what the desktop error log records, the gate around queueing, the accepted-task
// event and the opening of a Codex thread.

#include "desktop/private_rpc/detail/task_cores.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"

namespace tw::private_rpc {
namespace {

namespace ts = task_store;

using app_core::DesktopErrorCode;
using app_core::DesktopOperation;
using Stage = ts::testing::StoreFixture::Stage;

// Answers no to every query, so a running task is never what the driver reports in these tests.
class NoRunningTasks final : public codex_desktop::RunningTaskSource {
 public:
  Result<bool> has_running_task() override { return false; }
};

// Codex's page is not reachable here: the driver's port is one that nobody listens on.
std::uint16_t unused_port() { return 1; }

// Puts the application on the same data folder as the task store, so the cores, the database and
// the error log all meet in one place. Members are destroyed in reverse order of declaration: the
// handle and the builder go first, and the store outlives them both.
class RpcCoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<framework::HeadlessBackend>(store.data_dir());
    // The raw pointer has to be taken before the move, since the builder owns the backend from the
    // next line on. It is borrowed, used to read the emitted events and never deleted here.
    headless = backend.get();
    builder.emplace(std::move(backend));
    codex_desktop::CodexDesktopSettings settings;
    settings.port = unused_port();
    // The driver gets the fake runner, so what it learns from these two programs is scripted: an
    // empty process list, and no listener on a port.
    programs->on_output("ps", "");
    programs->on_output("lsof", "", 1);  // what lsof says when nothing listens
    builder->manage_new<codex_desktop::RuntimeCodexDesktop>(std::make_shared<codex_desktop::CodexDesktopDriver>(
        settings, programs, platform::make_proc_process_info(), std::make_shared<platform::FakeCodeSigning>(),
        std::make_shared<NoRunningTasks>()));
    auto built = builder->build(ts::testing::test_app_context());
    ASSERT_OK(built);
    app = built->handle();
  }

  // Reads the log afresh on each call, one JSON document per line in the order written. A log that
  // was never created gives an empty list, which is how a test can show that nothing was recorded.
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    const auto log = store.data_dir() / "logs" / "desktop-errors.log";
    if (!std::filesystem::exists(log)) return out;
    std::istringstream in(tw::testing::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The log's last line as (code, operation).
  std::pair<std::string, std::string> last_record() const {
    // An empty log gives two empty strings, and so does a line lacking both members, so a
    // comparison with a real code fails cleanly instead of reading past the end.
    auto lines = log_lines();
    if (lines.empty()) return {};
    return {lines.back().value("code", ""), lines.back().value("operation", "")};
  }
  // Matches the whole text, not a part of it: the message, then the code, then a random (version
  // 4) UUID, whose third group starts with 4 and whose fourth starts with 8, 9, a or b. The
  // message goes into the pattern as it is, so it must hold no regex metacharacters.
  static bool is_recorded_text(const Error& e, std::string_view message, std::string_view code) {
    const std::regex form(std::string(message) + "（错误码：" + std::string(code) + "，诊断 ID：[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}）");
    return std::regex_match(e.text, form) && e.has_code(code);
  }

  // A gate that holds nothing back, standing for a connected Codex page.
  static Result<WorkspaceDataResponse> open_gate(const WorkspaceStep& step) { return step(); }

  ts::testing::StoreFixture store;
  std::shared_ptr<platform::FakeProgramRunner> programs = std::make_shared<platform::FakeProgramRunner>();
  framework::HeadlessBackend* headless = nullptr;
  std::optional<framework::AppBuilder> builder;
  framework::AppHandle app;
};

// A blank title is refused with a text meant for the client. The client reads that text with its
// own code, while the log line carries the code of the core that failed.
TEST_F(RpcCoresTest, PublicRefusalsPassUnchangedAndAreStillRecorded) {
  const std::string project = store.make_project();
  auto refused = create_session_task_core(app, {project, "  ", "prompt", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "任务标题不能为空（错误码：TASK_TITLE_REQUIRED）");
  EXPECT_EQ(last_record(), std::make_pair(std::string("TASK_CREATE_FAILED"), std::string("create_session_task")));
  EXPECT_EQ(log_lines().size(), 1u);
  // The refusal's own text is never written to the log.
  EXPECT_EQ(tw::testing::read_file(store.data_dir() / "logs" / "desktop-errors.log").find("任务标题"), std::string::npos);
}

// Runs one failure through each core and checks both sides of it: what the client reads and which
// code and operation the log line has.
TEST_F(RpcCoresTest, OtherFailuresBecomeTheRecordedTextUnderEachCoresCodeAndOperation) {
  const std::string gone = store.make_project("Gone");
  ASSERT_OK(ts::delete_project(store.where(), gone));
  const std::string project = store.make_project();
  const std::string running = store.make_task(project, "Running");
  store.drive(running, Stage::running);
  // The filled members choose the check. With a message, the full recorded text must match; with
  // only a code, the store's public error must pass through; with neither, only the presence of a
  // diagnostic ID is checked. The record is compared in every case.
  struct Row {
    std::string name;
    Result<Json> outcome;
    std::string message;
    std::string code;
    std::pair<std::string, std::string> record;
  };
  // The cores return different result types. Turning each success into JSON and handing each error
  // on unchanged lets them share one vector.
  auto json = [](auto r) -> Result<Json> {
    if (!r) return fail(r.error());
    return to_json(*r);
  };
  // Each core runs while its row is being pushed, so the order of the rows is also the order of
  // the log lines. The index comparison at the end depends on this.
  std::vector<Row> rows;
  rows.push_back({"task in a deleted project", json(create_session_task_core(app, {gone, "t", "p", {}})), "创建任务失败。",
                  "TASK_CREATE_FAILED", {"TASK_CREATE_FAILED", "create_session_task"}});
  // The task has only been created and was never driven to waiting for acceptance, so it cannot be
  // accepted yet.
  rows.push_back({"accepting a created task", json(complete_session_task_core(app, store.make_task(project))),
                  "更新任务验收状态失败。", "TASK_ACCEPTANCE_FAILED", {"TASK_ACCEPTANCE_FAILED", "complete_session_task"}});
  // The open gate lets the step run, so the failure comes from the missing task and not from the
  // missing connection.
  rows.push_back({"queueing a missing task while connected",
                  json(queue_session_task_core(app, &RpcCoresTest::open_gate, "task_missing")), "任务入队失败。",
                  "TASK_QUEUE_FAILED", {"TASK_QUEUE_FAILED", "queue_session_task"}});
  // Codes and operations the log has no entry of its own for are recorded under its fallbacks.
  rows.push_back({"updating a running task", json(update_session_task_core(app, {running, "t", "p", {}})),
                  "", "TASK_UPDATE_STATUS_FORBIDDEN", {"DESKTOP_OPERATION_FAILED", "desktop_operation"}});
  rows.push_back({"deleting a running task", json(delete_session_task_core(app, running)), "",
                  "TASK_DELETE_STATUS_FORBIDDEN", {"DESKTOP_OPERATION_FAILED", "desktop_operation"}});
  // This row relies on make_project() having named its project Alpha; the other project, Gone, was
  // deleted above.
  rows.push_back({"a project name taken", json(create_session_project_core(app, {"Alpha", store.workspace(), ""})), "",
                  "TASK_PROJECT_NAME_EXISTS", {"TASK_PROJECT_CREATE_FAILED", "create_session_project"}});
  rows.push_back({"updating a missing project", json(update_session_project_core(app, {"proj_x", "N", store.workspace(), ""})),
                  "", "", {"TASK_PROJECT_UPDATE_FAILED", "update_session_project"}});
  rows.push_back({"deleting a missing project", json(delete_session_project_core(app, "proj_x")), "", "",
                  {"TASK_PROJECT_DELETE_FAILED", "delete_session_project"}});
  rows.push_back({"loading a missing project", json(load_session_workspace_data_core(app, "proj_x")), "",
                  "TASK_PROJECT_NOT_FOUND", {"TASK_WORKSPACE_LOAD_FAILED", "load_session_workspace_data"}});
  // The trace names the row in each failure message, since all rows share these assertions.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.outcome);
    if (!row.message.empty()) {
      EXPECT_TRUE(is_recorded_text(row.outcome.error(), row.message, row.code)) << row.outcome.error().text;
    } else if (!row.code.empty()) {
      EXPECT_TRUE(row.outcome.error().has_code(row.code)) << row.outcome.error().text;
      EXPECT_TRUE(is_public_task_contract_error(row.outcome.error()));
    } else {
      // Whatever the store said, the client reads the recorded text of the core's own code.
      EXPECT_NE(row.outcome.error().text.find("诊断 ID："), std::string::npos) << row.outcome.error().text;
    }
  }
  const auto lines = log_lines();
  // One failure must leave exactly one line. This has to be an assertion that stops the test,
  // because the loop below indexes the lines by row number.
  ASSERT_EQ(lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::make_pair(lines[i].value("code", ""), lines[i].value("operation", "")), rows[i].record) << rows[i].name;
  }
}

TEST_F(RpcCoresTest, QueueingGoesThroughTheGateAndASendUncertainTaskIsRefusedBeforeIt) {
  const std::string project = store.make_project();
  const std::string task = store.make_task(project);
  // This overload takes no gate and goes through the application's own driver, which finds no
  // page. The step must not have run, so the task is still in its first status.
  auto not_connected = queue_session_task_core(app, task);
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(not_connected.error().text, codex_desktop::kDesktopNotConnectedText.text());
  EXPECT_EQ(store.task_row(task).status, "created");

  const std::string uncertain = store.make_task(project, "Uncertain");
  store.drive(uncertain, Stage::failed_send_uncertain);
  // There is still no connection here. Getting the uncertain-send code instead of the
  // not-connected text shows that this check comes before the gate.
  auto refused = queue_session_task_core(app, uncertain);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_code("CODEX_SEND_UNCERTAIN")) << refused.error().text;

  // The same task that was held back above is queued once the gate lets the step run, so the
  // earlier refusal left nothing behind that blocks it.
  auto queued = queue_session_task_core(app, &RpcCoresTest::open_gate, task);
  ASSERT_OK(queued);
  EXPECT_EQ(store.task_row(task).status, "queued");
  EXPECT_EQ(queued->projects.size(), 1u);
  // Holds for however many lines there are; the number of records is not checked here.
  for (const auto& line : log_lines()) EXPECT_EQ(line.value("operation", ""), "queue_session_task");
}

TEST_F(RpcCoresTest, AcceptingATaskAnnouncesItOnce) {
  const std::string project = store.make_project();
  const std::string task = store.make_task(project);
  // Acceptance needs a task in this stage; one that was merely created is refused.
  store.drive(task, Stage::waiting_acceptance);
  auto done = complete_session_task_core(app, task);
  ASSERT_OK(done);
  auto events = headless->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "session-task-updated");
  EXPECT_EQ(events[0].payload["taskId"], task);
  // The second acceptance fails because the task has left the waiting stage, and the event count
  // below must stay at one.
  EXPECT_FALSE(complete_session_task_core(app, task));
  EXPECT_EQ(headless->events().size(), 1u);
}

TEST_F(RpcCoresTest, PublicContractCodes) {
  for (std::string_view code : kPublicTaskContractCodes) {
    EXPECT_TRUE(is_public_task_contract_error(coded_error(code, "x"))) << code;
  }
  // None of these may reach the client under its own code. The last one is a public code with one
  // letter added, which shows that the code is compared whole and not by its beginning.
  for (std::string_view code : {"TASK_SCHEMA_METADATA_INVALID", "TASK_SCHEMA_VERSION_UNSUPPORTED",
                                "TASK_SCHEMA_STRUCTURE_INVALID", "CODEX_CONNECTION_STATE_FAILED", "TASK_NOT_FOUNDX"}) {
    EXPECT_FALSE(is_public_task_contract_error(coded_error(code, "x"))) << code;
  }
  // A code that merely appears inside a plain message does not make the error public; it must be
  // the error's own code.
  EXPECT_FALSE(is_public_task_contract_error(plain_error("数据库：TASK_NOT_FOUND")));
}

TEST_F(RpcCoresTest, OpeningAThread) {
  tw::testing::TempDir home_dir;
  fixtures::CodexHome home(home_dir.path());
  // One live thread and one archived thread, so that both sides of the archive rule can be tested.
  home.write_state_database({{.id = "thread-1", .title = "t", .rollout_path = "x"}, {.id = "old", .title = "t", .archived = 1}});
  const auto env = fixtures::environment_for(home_dir.path());
  programs->on_output("open", "");
  // Spaces and tabs around the ID are trimmed before the lookup, and the link is built from the
  // trimmed form.
  auto opened = open_session_external_thread_core(env, system_clock(), *programs, "  thread-1\t");
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, "codex://threads/thread-1");
  ASSERT_EQ(programs->detached_calls().size(), 1u);
  EXPECT_EQ(programs->detached_calls()[0].program, "open");
  EXPECT_EQ(programs->detached_calls()[0].args, std::vector<std::string>{"codex://threads/thread-1"});

  const std::vector<std::pair<std::string, std::string>> rows = {
      {" ", "当前任务还没有绑定 CodeX 会话"},
      {"thread 1", "会话 ID 包含不支持的字符"},
      {"missing", "Codex 会话不存在或已归档（错误码：CODEX_THREAD_NOT_FOUND）"},
      {"old", "Codex 会话不存在或已归档（错误码：CODEX_THREAD_NOT_FOUND）"},
  };
  // The rows follow the order of the checks: blank after trimming, a space inside the ID, an
  // unknown ID, and an archived thread that reads exactly like an unknown one.
  for (const auto& [id, text] : rows) {
    auto r = open_session_external_thread_core(env, system_clock(), *programs, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text, text);
  }
  // Still the single call from the successful opening, so no refused ID started a program.
  EXPECT_EQ(programs->detached_calls().size(), 1u);

  // A new runner with nothing scripted for this program. The thread itself is valid, so the lookup
  // passes and only the launch fails.
  platform::FakeProgramRunner missing_open;  // "open" cannot be started
  auto failed = open_session_external_thread_core(env, system_clock(), missing_open, "thread-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "打开 Codex Desktop 任务失败：No such file or directory");
  // This core is given no application handle, and its failures leave the desktop error log without
  // a line.
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace tw::private_rpc
