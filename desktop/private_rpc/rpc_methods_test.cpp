// Every method through the socket with the application's own cores: a real task database in the
// data directory, a Codex home written by the fixture, the Codex driver with its port closed (no
// Codex desktop application runs here) and the approval answered by the `hub` window's command.

#include <regex>
#include <sstream>
#include <thread>

#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/my_apps/my_apps.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/private_rpc/rpc_test_support.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "common/clock.hpp"
#include "tests/support/test_support.hpp"

namespace tw::private_rpc {
namespace {

using testing::call;
using testing::error_of;
using testing::Reply;
using testing::TestApp;
using Pair = std::pair<std::string, std::string>;

constexpr const char* kThread = "thread-77";

// Lets a test decide what the driver is told about active tasks. The flag is atomic because the
// test body sets it while the request that reads it is answered on another thread.
class RunningTasks final : public codex_desktop::RunningTaskSource {
 public:
  Result<bool> has_running_task() override { return running.load(); }
  std::atomic<bool> running{false};
};

// Builds the whole application anew for each test and talks to it through its socket. A test
// reaches behind the socket in three ways: through `store` for database rows, `programs` for
// started programs and `tasks` for the running flag. All three are shared with the application, so
// a change made in the test is seen by the next request.
class MethodsTest : public ::testing::Test {
 protected:
  // The order matters: Codex files first, then the scripted programs, then the cores that use
  // both, and last the RPC server. A failed assertion in SetUp makes GoogleTest skip the test
  // body, so no test runs against a server that did not start.
  void SetUp() override {
    // The session file comes first because its path goes into the database row below as
    // rollout_path.
    const fs::path session = codex_home.write_session({.id = kThread, .lines = fixtures::user_turn("t1", "hello")});
    codex_home.write_state_database({{.id = kThread, .title = "Fix the build", .recency_at_ms = 1000,
                                      .updated_at = 1, .rollout_path = session.string(), .cwd = "/work/app"}});
    // No real program is started: each name gets its output here. Empty `ps` output means an empty
    // process list.
    programs->on_output("ps", "");
    programs->on_output("lsof", "", 1);  // what lsof says when nothing listens
    programs->on_output("open", "");

    // Cores handed over here replace what the application would otherwise need from the machine.
    // The Codex environment points into the temporary directory, so no real Codex home is read.
    PrivateRpcServices services;
    services.cores.codex_environment =
        std::make_shared<const codex::CodexEnvironment>(fixtures::environment_for(codex_home_dir.path()));
    services.cores.programs = programs;
    codex_desktop::CodexDesktopSettings settings;
    settings.port = tw::testing::reserve_port();  // nobody listens there, and no other test will
    // The driver gets the same `tasks` object the fixture keeps, which is how setting
    // `tasks->running` later reaches restartCodex.
    auto driver = std::make_shared<codex_desktop::CodexDesktopDriver>(
        settings, programs, platform::make_proc_process_info(), std::make_shared<platform::FakeCodeSigning>(), tasks);
    // One desktop and one apps object serve both the RPC cores and the managed state registered
    // below. Creating a second instance for either side would split their state.
    auto desktop = std::make_shared<codex_desktop::RuntimeCodexDesktop>(driver);
    auto apps = std::make_shared<my_apps::RuntimeMyApps>();
    services.cores.codex_desktop = desktop;
    services.cores.my_apps = apps;
    // The lambda holds its own shared pointers, because `services` is moved away in the same call.
    app.emplace(store.data_dir(), std::move(services), [desktop, apps](framework::AppBuilder& b) {
      b.manage<codex_desktop::RuntimeCodexDesktop>(desktop);
      b.manage<my_apps::RuntimeMyApps>(apps);
    });
    ASSERT_OK(app->rpc().start(app->app));
    socket = app->socket_path();
    secret = app->secret();
  }

  // One full round trip per call. The default is an empty object and not null, since methods
  // without parameters refuse null.
  Reply rpc(std::string_view method, Json params = Json::object()) const {
    return call(socket, secret, method, std::move(params));
  }
  // For calls that must succeed. A failure is recorded with the method and the first 400 bytes of
  // the body, but does not stop the test: the caller then gets the missing result as null, and its
  // own expectations fail after it.
  Json result(std::string_view method, Json params = Json::object()) const {
    const Reply r = rpc(method, std::move(params));
    const Json j = r.json();
    EXPECT_TRUE(j.value("ok", false)) << method << ": " << r.body.substr(0, 400);
    return j.value("result", Json());
  }
  // Reads the error log with one JSON document per line. A missing file counts as no entries,
  // while a line that is not JSON throws and so fails the test.
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    const fs::path log = store.data_dir() / "logs" / "desktop-errors.log";
    if (!fs::exists(log)) return out;
    std::istringstream in(tw::testing::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Declaration order is load-bearing. `codex_home` is built from the path of `codex_home_dir`,
  // and members are destroyed in reverse, so `app` goes before the directories, programs and task
  // flag it works with.
  task_store::testing::StoreFixture store;
  tw::testing::TempDir codex_home_dir;
  fixtures::CodexHome codex_home{codex_home_dir.path()};
  std::shared_ptr<platform::FakeProgramRunner> programs = std::make_shared<platform::FakeProgramRunner>();
  std::shared_ptr<RunningTasks> tasks = std::make_shared<RunningTasks>();
  // Optional because it can be built only once SetUp has the cores ready.
  std::optional<TestApp> app;
  fs::path socket;
  std::string secret;
};

// Follows one project and one task from creation to deletion. Each writing method answers with the
// lists as they stand after the change, so the ids and counts for the next step come from the
// previous answer.
TEST_F(MethodsTest, ProjectsAndTasksRoundTripThroughTheRealStore) {
  const std::string ws = store.workspace();
  // basePrompt is left out on purpose: its absence must read as the empty string checked below.
  Json created = result("createProject", {{"name", "Alpha"}, {"workspacePath", ws}});
  ASSERT_EQ(created["projects"].size(), 1u);
  const std::string project = created["projects"][0]["id"];
  EXPECT_EQ(created["projects"][0]["basePrompt"], "");

  Json updated = result("updateProject", {{"id", project}, {"name", "Beta"}, {"workspacePath", ws}, {"basePrompt", "p"}});
  EXPECT_EQ(updated["projects"][0]["name"], "Beta");

  Json task = result("createTask", {{"projectId", project}, {"title", "T"}, {"prompt", "do it"}});
  // The new id is given apart from the list, so a caller need not search for it; it must match the
  // listed task.
  const std::string task_id = task["createdTaskId"];
  EXPECT_EQ(task["tasks"][0]["id"], task_id);
  // The array form of a record reads like the object.
  EXPECT_EQ(result("updateTask", Json::array({task_id, "T2", "again"}))["tasks"][0]["title"], "T2");
  // A null projectId is accepted here, whereas deleteProject refuses it in the next test.
  EXPECT_EQ(result("loadWorkspaceData", {{"projectId", nullptr}})["tasks"].size(), 1u);
  EXPECT_EQ(result("loadWorkspaceData", {{"projectId", project}})["projects"].size(), 1u);
  // The task goes first, then its project, and each list must drop from one entry to none.
  EXPECT_EQ(result("deleteTask", {{"taskId", task_id}})["tasks"].size(), 0u);
  EXPECT_EQ(result("deleteProject", {{"projectId", project}})["projects"].size(), 0u);
}

// Separates three kinds of failure: those with a public code and text of their own, malformed
// parameters, and internal failures, which answer with the method's code and a diagnostic id.
TEST_F(MethodsTest, TaskFailuresCarryTheirPublicCodeOrTheRecordedText) {
  const std::string project = store.make_project();
  const std::string task = store.make_task(project);
  // The diagnostic id differs on each run, so only its form is matched: 36 characters, each a
  // lower-case hex digit or a hyphen.
  const std::regex recorded_create("创建任务失败。（错误码：TASK_CREATE_FAILED，诊断 ID：[0-9a-f-]{36}）");
  struct Row {
    std::string method;
    Json params;
    std::string code;
    std::string message;  // empty: matched by the row's own check below
  };
  // The first three rows pass decoding and are refused further in, with their own code repeated in
  // the text. The others fail on the parameters: a null basePrompt is refused although a missing
  // one is fine, one unknown key spoils deleteTask, and null is no substitute for an object.
  const std::vector<Row> rows = {
      {"createTask", {{"projectId", project}, {"title", " "}, {"prompt", "p"}}, "TASK_TITLE_REQUIRED",
       "任务标题不能为空（错误码：TASK_TITLE_REQUIRED）"},
      {"createProject", {{"name", ""}, {"workspacePath", store.workspace()}}, "TASK_PROJECT_NAME_REQUIRED",
       "项目名称不能为空（错误码：TASK_PROJECT_NAME_REQUIRED）"},
      {"queueTask", {{"taskId", task}}, "CODEX_DESKTOP_NOT_CONNECTED",
       "Codex Desktop 尚未建立本机连接（错误码：CODEX_DESKTOP_NOT_CONNECTED）"},
      {"deleteProject", Json::object(), "RPC_INVALID_PARAMS", "projectId 不能为空"},
      {"deleteProject", {{"projectId", nullptr}}, "RPC_INVALID_PARAMS", "projectId 不能为空"},
      {"createProject", {{"name", "x"}, {"workspacePath", "/"}, {"basePrompt", nullptr}}, "RPC_INVALID_PARAMS",
       "私有 RPC 方法参数无效"},
      {"deleteTask", {{"taskId", task}, {"more", 1}}, "RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"},
      {"loadWorkspaceData", nullptr, "RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params.dump());
    EXPECT_EQ(error_of(rpc(row.method, row.params)), Pair(row.code, row.message));
  }
  // The project is removed behind the socket, so the id is well formed but names nothing. The
  // request passes decoding and fails in the store without a public code, which gives the recorded
  // text.
  const auto deleted_project = store.make_project("Gone");
  ASSERT_OK(task_store::delete_project(store.where(), deleted_project));
  auto [code, message] = error_of(rpc("createTask", {{"projectId", deleted_project}, {"title", "t"}, {"prompt", "p"}}));
  EXPECT_EQ(code, "TASK_CREATE_FAILED");
  EXPECT_TRUE(std::regex_match(message, recorded_create)) << message;

  // The task was never run, so it cannot be accepted. Only the start of the text is compared,
  // because the diagnostic id follows it.
  auto [accept_code, accept_message] = error_of(rpc("completeTask", {{"taskId", task}}));
  EXPECT_EQ(accept_code, "TASK_ACCEPTANCE_FAILED");
  EXPECT_TRUE(accept_message.starts_with("更新任务验收状态失败。（错误码：TASK_ACCEPTANCE_FAILED，诊断 ID：")) << accept_message;
  // A lower bound, so that more logging does not break the test.
  EXPECT_GE(log_lines().size(), 4u);
}

// Reads the fixture's session through the socket, then checks which thread ids are refused and by
// which code. Opening a thread is seen through the fake runner, as the address passed to the
// started program.
TEST_F(MethodsTest, CodexReadingMethodsAnswerFromTheCodexHome) {
  // The offset is a signed number, so -1 decodes and still lists the first thread. The unsigned
  // limit of readCodexThreadMessages refuses -1 in the rows below.
  Json threads = result("listCodexThreads", {{"workspaceCwd", "/work/app"}, {"limit", 20}, {"offset", -1}, {"keyword", ""}});
  ASSERT_TRUE(threads.is_array());
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["id"], kThread);
  EXPECT_TRUE(result("listCodexWorkspaces").is_array());
  Json detail = result("readCodexThreadMessages", {{"threadId", kThread}, {"beforeMessageOrder", nullptr}});
  EXPECT_EQ(detail["id"], kThread);
  // The blanks around the id must be gone from the address, both in the answer and in the argument
  // of the started program.
  EXPECT_EQ(result("openCodexThread", {{"threadId", std::string("  ") + kThread + " "}}),
            std::string("codex://threads/") + kThread);
  ASSERT_EQ(programs->detached_calls().size(), 1u);
  EXPECT_EQ(programs->detached_calls()[0].args, std::vector<std::string>{std::string("codex://threads/") + kThread});

  const Pair invalid{"INVALID_THREAD_ID", "会话 ID 无效。"};
  struct Row {
    std::string method;
    Json params;
    Pair expected;
  };
  // A blank id gets different answers: reading calls it invalid, opening reports the service as
  // unavailable. An id with a slash is invalid for both. 20.0 is refused as a limit because a
  // number written with a fraction is not an integer, even when its value is whole.
  const std::vector<Row> rows = {
      {"readCodexThreadMessages", {{"threadId", "  "}}, invalid},
      {"readCodexThreadMessages", {{"threadId", "a/b"}}, invalid},
      {"openCodexThread", {{"threadId", "a/b"}}, invalid},
      {"openCodexThread", {{"threadId", " "}}, {"CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。"}},
      {"readCodexThreadMessages", {{"threadId", "missing"}},
       {"CODEX_THREAD_NOT_FOUND", "Codex 会话不存在或已归档（错误码：CODEX_THREAD_NOT_FOUND）"}},
      {"readCodexThreadMessages", {{"threadId", kThread}, {"limit", -1}}, {"RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"}},
      {"readCodexThreadMessages", {{"threadId", kThread}, {"limit", 20.0}}, {"RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"}},
      {"listCodexThreads", {{"workspaceCwd", "/"}, {"limit", 1}, {"offset", 0}}, {"RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"}},
      {"listCodexWorkspaces", nullptr, {"RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params.dump());
    EXPECT_EQ(error_of(rpc(row.method, row.params)), row.expected);
  }
  // Still the one call from the successful opening, so no refused row started a program.
  EXPECT_EQ(programs->detached_calls().size(), 1u);
}

// With nothing running, the connection state is an ordinary successful answer that gives its
// reason; only bad parameters make the method fail.
TEST_F(MethodsTest, CodexDriverMethodsAnswerWithoutACodexDesktop) {
  Json status = result("getCodexConnection");
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status["reasonCode"], "CODEX_DESKTOP_NOT_RUNNING");
  EXPECT_EQ(error_of(rpc("getCodexConnection", {{"x", 1}})), Pair("RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"));
  // Must be set before the restart request, which has to be refused while a task is active.
  tasks->running = true;
  auto [code, message] = error_of(rpc("restartCodex"));
  EXPECT_EQ(code, "CODEX_RESTART_TASK_ACTIVE") << message;
}

// Takes a local site and a remote one through their life. The local one is checked by fetching its
// page, the remote one by the operation recorded in the headless platform.
TEST_F(MethodsTest, MyAppMethodsRunTheAppsOverTheSocket) {
  EXPECT_EQ(result("listMyApps"), Json::array());
  // Both ends of the range are allowed. The number varies, so it is not compared exactly.
  const auto port = result("allocateMyAppPort")["port"].get<int>();
  EXPECT_GE(port, 18100);
  EXPECT_LE(port, 28999);

  const auto site_port = tw::testing::reserve_port();
  const std::string zip = my_apps::testing::zip_data_url(my_apps::testing::make_zip({{"index.html", "hello"}}));
  // Null is accepted for remoteUrl and publicSubdomain, and the omitted logoDataUrl comes back as
  // empty text. A null logoDataUrl is refused, as the failure test below shows.
  Json created = result("createMyApp", {{"name", "Site"}, {"accessType", "local"}, {"port", site_port},
                                        {"zipDataUrl", zip}, {"remoteUrl", nullptr}, {"publicSubdomain", nullptr}});
  EXPECT_EQ(created["serviceStatus"], "running");
  EXPECT_EQ(created["logoDataUrl"], "");
  EXPECT_EQ(created["localUrl"], "http://127.0.0.1:" + std::to_string(site_port));
  const std::string id = created["id"];
  // The status alone would not prove that the site is served, so the page is read from its port.
  auto page = my_apps::testing::http_get(site_port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "hello");

  // Neither port nor archive is sent, and the port must stay as it was.
  Json updated = result("updateMyApp", {{"id", id}, {"name", "Renamed"}, {"accessType", "local"}});
  EXPECT_EQ(updated["name"], "Renamed");
  EXPECT_EQ(updated["port"], site_port);
  EXPECT_EQ(result("restartMyApp", {{"appId", id}})["serviceStatus"], "running");
  EXPECT_EQ(result("listMyApps").size(), 1u);

  Json remote = result("createMyApp", {{"name", "Docs"}, {"accessType", "remote"}, {"remoteUrl", "https://docs.test"}});
  EXPECT_EQ(result("openMyApp", {{"appId", remote["id"]}, {"target", "browser"}}), (Json{{"ok", true}}));
  // The recorded address ends in a slash although the app was created without one.
  const auto ops = app->headless->operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "open_with_default_app https://docs.test/"), ops.end());

  EXPECT_EQ(result("deleteMyApp", {{"appId", id}}), (Json{{"ok", true}}));
  // Deleting must also stop the server: the port no longer answers. The remote app stays, so one
  // entry remains.
  EXPECT_FALSE(my_apps::testing::http_get(site_port, "/"));
  EXPECT_EQ(result("listMyApps").size(), 1u);
}

// Shape errors answer with the shared invalid-parameters pair; a refusal by the apps answers with
// the method's code and the apps' own sentence.
TEST_F(MethodsTest, MyAppFailuresAnswerWithTheMethodCodeAndTheAppsText) {
  const Pair invalid{"RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"};
  struct Row {
    const char* method;
    Json params;
    Pair expected;
  };
  // The two port rows mark the border: 70000 does not fit a 16-bit port and fails decoding, while
  // 1023 decodes and is refused by the apps for being below 1024. The unknown target "window"
  // fails decoding too, before the app id is looked up.
  const Row rows[] = {
      {"listMyApps", Json{{"x", 1}}, invalid},
      {"allocateMyAppPort", Json(nullptr), invalid},
      {"createMyApp", Json{{"name", "A"}, {"accessType", "local"}, {"port", 70000}}, invalid},
      {"createMyApp", Json{{"name", "A"}, {"accessType", "local"}, {"logoDataUrl", nullptr}}, invalid},
      {"deleteMyApp", Json::object(), invalid},
      {"openMyApp", Json{{"appId", "app_x"}, {"target", "window"}}, invalid},
      {"createMyApp", Json{{"name", "A"}, {"accessType", "local"}, {"port", 1023}},
       {"MY_APP_CREATE_FAILED", "端口必须大于等于 1024。"}},
      {"createMyApp", Json{{"name", "   "}, {"accessType", "remote"}}, {"MY_APP_CREATE_FAILED", "请填写应用名称。"}},
      {"updateMyApp", Json{{"id", "app_x"}, {"name", "A"}, {"accessType", "remote"}},
       {"MY_APP_UPDATE_FAILED", "应用不存在，请刷新后重试。"}},
      {"deleteMyApp", Json{{"appId", "app_x"}}, {"MY_APP_DELETE_FAILED", "应用不存在，请刷新后重试。"}},
      {"restartMyApp", Json{{"appId", "app_x"}}, {"MY_APP_RESTART_FAILED", "应用不存在，请刷新后重试。"}},
      {"openMyApp", Json{{"appId", "app_x"}, {"target", "tidewell"}}, {"MY_APP_OPEN_FAILED", "应用不存在，请刷新后重试。"}},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(rpc(row.method, row.params)), row.expected) << row.method;
  // A document that cannot be read fails the listing with its own text under the method's code.
  tw::testing::write_file(store.data_dir() / "my-apps" / "my-apps.json", "{");
  // Kept at the end because the document stays broken. The parser's own words follow the prefix,
  // so only the prefix is compared.
  auto [code, message] = error_of(rpc("listMyApps"));
  EXPECT_EQ(code, "MY_APP_LIST_FAILED");
  EXPECT_TRUE(message.starts_with("解析我的应用配置失败：")) << message;
}

// The request does not return until someone answers, so a second thread plays the window while the
// test thread waits in `rpc`.
TEST_F(MethodsTest, AnApprovalRequestWaitsForTheHubWindowsAnswer) {
  std::thread answerer([&] {
    // The request is pending once its event went out.
    for (int i = 0; i < 400 && app->headless->events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above ends after at most 400 rounds of 10 ms, about four seconds. A failed ASSERT
    // in this lambda leaves the thread's function only, not the test.
    const auto events = app->headless->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].window, std::optional<std::string>("hub"));
    EXPECT_EQ(events[0].event, "public-api-access-token-requested");
    // The request named neither expiresAt nor origin; the event still carries both, as null.
    EXPECT_EQ(events[0].payload, Json({{"requestId", "req_9"}, {"name", "CLI"}, {"expiresAt", nullptr}, {"origin", nullptr}}));
    EXPECT_OK(respond_public_api_access_token_request(app->app.state<RuntimeAccessTokenApproval>(), "hub", "req_9", true));
  });
  const Reply reply = rpc("requestAccessTokenApproval", {{"requestId", "req_9"}, {"name", "CLI"}});
  // The thread uses the fixture by reference and must end before the test does.
  answerer.join();
  EXPECT_EQ(reply.body, R"({"ok":true,"result":{"approved":true,"message":null}})");
}

// The sidecar passes the caller's origin along; older sidecars send none. The event shows it, or
// null, after the members it always had.
TEST_F(MethodsTest, TheApprovalEventCarriesTheCallersOrigin) {
  struct Row {
    std::string id;
    Json params;
    Json origin;
  };
  // The third row uses the array form, where position decides: request id, name, expiry, origin.
  // The second and fourth show that null and absence give the same event.
  const std::vector<Row> rows = {
      {"req_a", {{"requestId", "req_a"}, {"name", "CLI"}, {"origin", "https://partner.example"}}, "https://partner.example"},
      {"req_b", {{"requestId", "req_b"}, {"name", "CLI"}, {"expiresAt", nullptr}, {"origin", nullptr}}, nullptr},
      {"req_c", Json::array({"req_c", "CLI", "2030-01-01T00:00:00Z", "chrome-extension://abc"}), "chrome-extension://abc"},
      {"req_d", {{"requestId", "req_d"}, {"name", "CLI"}}, nullptr},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::thread answerer([&] {
      // Events pile up over the rows, so row i waits for more than i of them: the third request, i
      // = 2, waits for three events and reads the one at index 2.
      ASSERT_EQ(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(5), std::chrono::milliseconds(10),
                           [&] { return app->headless->events().size() > i; }),
                PollOutcome::done);
      const Json payload = app->headless->events()[i].payload;
      EXPECT_EQ(payload["requestId"], row.id);
      EXPECT_EQ(payload["origin"], row.origin) << row.id;
      EXPECT_OK(respond_public_api_access_token_request(app->app.state<RuntimeAccessTokenApproval>(), "hub", row.id, false));
    });
    // The answerer holds `row` and `i` by reference, so it is joined before the loop moves on.
    const Reply reply = rpc("requestAccessTokenApproval", row.params);
    answerer.join();
    // A refusal is a successful answer with approved false, not an error envelope.
    EXPECT_EQ(reply.body, R"({"ok":true,"result":{"approved":false,"message":"用户已拒绝授权。"}})") << row.id;
  }
  // An origin that is not text is a malformed request, answered without asking anyone.
  const auto before = app->headless->events().size();
  EXPECT_EQ(error_of(rpc("requestAccessTokenApproval", {{"requestId", "r"}, {"name", "n"}, {"origin", 7}})).first,
            "RPC_INVALID_PARAMS");
  EXPECT_EQ(app->headless->events().size(), before);
}

}  // namespace
}  // namespace tw::private_rpc
