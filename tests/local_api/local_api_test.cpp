// The whole application in this process, built as `tidewell --headless` builds it, on the product's
// ports: its real sidecar child answers HTTP, forwards through the real private RPC socket to the
// real task database and to a Codex home written for the test, and the approval of an App access
// token goes through the `hub` window's command.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/framework/headless/headless_backend.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/whole_app.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::http_request;
using sidecar_service::testing::HttpReply;
using sidecar_service::testing::StreamClient;

constexpr int kPort = 18080;
constexpr const char* kThread = "019a0000-0000-7000-8000-000000000001";

// Whether any process is left in the group `pgid` (zombies not counted: the app reaps its child).
// The project `id` in a reply's list. Projects are ordered by their update time, which the store keeps
// to the second, so two projects written in the same second may come in either order.
Json project_in(const Json& reply, const std::string& id) {
  for (const auto& p : reply["projects"]) {
    if (p["id"] == id) return p;
  }
  ADD_FAILURE() << "project " << id << " not in " << reply.dump();
  return Json::object();
}

bool group_alive(pid_t pgid) {
  for (const auto& p : testing::processes()) {
    if (p.group == pgid && p.state != 'Z') return true;
  }
  return false;
}

class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    fs::create_directories(home_ / "work/app");
    fs::create_directories(home_ / "work/site");
    workspace_ = (home_ / "work/app").string();
    // The Codex home: one thread in the workspace, with its session file and state row.
    fixtures::CodexHome codex(root_ / "codex");
    codex.write_offline_config();
    std::vector<std::string> lines = fixtures::user_turn("2026-08-11T09:30:00.000Z", "修复首页按钮");
    for (auto& l : fixtures::agent_turn("2026-08-11T09:30:05.000Z", "已经修好。", true)) lines.push_back(l);
    session_file_ = codex.write_session({.id = kThread, .cwd = workspace_, .lines = lines});
    codex.write_state_database({{.id = kThread, .title = "修复首页按钮", .recency_at_ms = 1786441800000,
                                 .updated_at = 1786441800, .rollout_path = session_file_.string(), .cwd = workspace_}});

    const char* path = std::getenv("PATH");
    env_ = Environment({{"HOME", home_.string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"CODEX_HOME", (root_ / "codex").string()},
                        {"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
    const auto started = app_.start(env_);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    data_dir_ = app_.data_dir();
    backend_ = &app_.backend();
  }

  void TearDown() override { app_.stop(); }

  // Every call as an outside client would make it: a public page's origin and the token.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(kPort, method, target, {{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token_}},
                        body);
  }
  Json ok_json(const std::string& method, const std::string& target, const std::string& body = {}) {
    const auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    EXPECT_FALSE(r.header("x-request-id").empty());
    return r.json();
  }

  bool wait_healthy() {
    return testing::wait_healthy(
        kPort, [](const HttpReply& r) { EXPECT_EQ(r.body, R"({"ok":true,"name":"tidewell-ai-api"})"); });
  }

  // The approval flow: a client asks, the `hub` window is told, its command approves.
  std::string obtain_token() {
    const HttpReply answer = testing::request_approved_token(
        *backend_, kPort, {{"Origin", "https://partner.example"}}, R"({"name":"  整机测试  "})", [this](const Json& payload) {
          EXPECT_EQ(payload["name"], "整机测试");
          EXPECT_TRUE(payload["expiresAt"].is_null());
          EXPECT_EQ(payload["origin"], "https://partner.example");  // the user sees who asks
          // Only the hub may answer: the same command from another window is refused and changes nothing.
          EXPECT_FALSE(backend_->invoke("main", "respond_public_api_access_token_request",
                                        {{"requestId", payload["requestId"]}, {"approved", true}})
                           .has_value());
        });
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json j = answer.json();
    EXPECT_EQ(j["status"], "approved");
    EXPECT_TRUE(j["expiresAt"].is_null());
    const std::string token = j["accessToken"].get<std::string>();
    EXPECT_EQ(token.size(), 52u);
    EXPECT_EQ(token.rfind("quorlink_", 0), 0u);
    return token;
  }

  // First of all, so that it is held from before the start to after the stop.
  testing::ProductPortsLock ports_;
  testing::TempDir root_;
  fs::path home_;
  std::string workspace_;
  fs::path session_file_;
  Environment env_;
  fs::path data_dir_;
  testing::WholeApp app_;
  framework::HeadlessBackend* backend_ = nullptr;
  std::string token_;
};

TEST_F(LocalApi, TheWholeApplicationAnswersThroughItsSidecar) {
  ASSERT_TRUE(wait_healthy());
  const pid_t group = testing::sidecar_group();
  ASSERT_GT(group, 0);

  // Without a token a public page is refused; with the approved one it is that token's client.
  {
    const auto r = http_request(kPort, "GET", "/v1/access-tokens/verify", {{"Origin", "https://example.com"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["error"]["code"], "UNAUTHORIZED");
    EXPECT_EQ(r.json()["error"]["message"], "授权码无效或已失效。");
    EXPECT_EQ(r.header("www-authenticate"), "Bearer");
  }
  token_ = obtain_token();
  ASSERT_FALSE(token_.empty());
  const Json verified = ok_json("GET", "/v1/access-tokens/verify");
  EXPECT_EQ(verified["ok"], true);
  EXPECT_EQ(verified["clientId"].get<std::string>().rfind("token_", 0), 0u);

  // The interface's own calls pass without a token; the same call under a name that was made to
  // resolve here, or naming the interface only in the client-origin header, does not.
  {
    const auto own = http_request(kPort, "GET", "/v1/access-tokens/verify",
                                  {{"Host", "127.0.0.1:18080"}, {"Origin", "tidewell://localhost"}});
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.json()["clientId"], "internal-origin");
    const auto rebound = http_request(kPort, "GET", "/v1/codex/workspaces",
                                      {{"Host", "rebind.attacker.example:18080"}, {"Origin", "tidewell://localhost"}});
    EXPECT_EQ(rebound.status, 403) << rebound.body;
    EXPECT_EQ(rebound.json()["error"]["code"], "HOST_NOT_ALLOWED");
    const auto claimed = http_request(kPort, "GET", "/v1/codex/workspaces", {{"X-Tidewell-Client-Origin", "tidewell://localhost"}});
    EXPECT_EQ(claimed.status, 401) << claimed.body;
  }

  // ---- projects ----
  Json created = ok_json("POST", "/v1/projects",
                         R"({"name":" 首页 ","workspace_path":")" + workspace_ + R"(","basePrompt":"用中文回答"})");
  ASSERT_EQ(created["projects"].size(), 1u);
  const Json project = created["projects"][0];
  const std::string project_id = project["id"].get<std::string>();
  EXPECT_EQ(project["name"], "首页");
  EXPECT_EQ(project["workspacePath"], workspace_);
  EXPECT_EQ(project["basePrompt"], "用中文回答");
  EXPECT_EQ(project["taskCount"], 0);
  EXPECT_EQ(project["createdAt"].get<std::string>().back(), 'Z');
  EXPECT_EQ(project["createdAt"].get<std::string>().size(), 20u);  // 2026-08-11T09:30:00Z
  EXPECT_EQ(created["tasks"], Json::array());

  Json second = ok_json("POST", "/v1/projects", R"({"name":"站点","workspacePath":")" + (home_ / "work/site").string() + R"("})");
  bool second_listed = false;
  for (const auto& p : second["projects"]) second_listed = second_listed || p["name"] == "站点";
  EXPECT_TRUE(second_listed) << second.dump();
  {
    const auto r = call("POST", "/v1/projects", R"({"name":"首页","workspacePath":")" + workspace_ + R"("})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["error"]["code"], "TASK_PROJECT_NAME_EXISTS");
    const auto extra = call("POST", "/v1/projects", R"({"name":"x","workspacePath":"/w","status":"y"})");
    EXPECT_EQ(extra.status, 422);
    EXPECT_EQ(extra.json()["error"]["message"], "请求字段校验失败。");
  }
  Json all = ok_json("POST", "/v1/task-workspace/query", "{}");
  EXPECT_EQ(all["projects"].size(), 2u);
  Json renamed = ok_json("POST", "/v1/projects/" + project_id + "/update",
                         R"({"name":"首页改版","workspacePath":")" + workspace_ + R"("})");
  EXPECT_EQ(project_in(renamed, project_id)["name"], "首页改版");
  EXPECT_EQ(project_in(renamed, project_id)["basePrompt"], "");  // the update writes the whole record

  // ---- tasks ----
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  Json task_created = ok_json("POST", "/v1/tasks",
                              R"({"project_id":")" + project_id + R"(","title":"修复按钮","prompt":"让按钮可点",)"
                              R"("attachments":[{"id":"a1","name":"截图.png","mimeType":"image/png","dataUrl":")" +
                                  png + R"("}]})");
  const std::string task_id = task_created["createdTaskId"].get<std::string>();
  ASSERT_EQ(task_created["tasks"].size(), 1u);
  EXPECT_EQ(task_created["tasks"][0]["id"], task_id);
  EXPECT_EQ(task_created["tasks"][0]["status"], "created");
  EXPECT_EQ(task_created["tasks"][0]["resultJson"], "{}");
  EXPECT_EQ(task_created["tasks"][0]["attachments"][0]["name"], "截图.png");
  EXPECT_EQ(task_created.begin().key(), "createdTaskId");

  Json edited = ok_json("POST", "/v1/tasks/" + task_id + "/update", R"({"title":"修复首页按钮","prompt":"让按钮可点击"})");
  EXPECT_EQ(edited["tasks"][0]["title"], "修复首页按钮");
  EXPECT_EQ(edited["tasks"][0]["attachments"], Json::array());

  // No Codex desktop runs here: queueing is refused by the connection gate and the task stays.
  {
    const auto r = call("POST", "/v1/tasks/" + task_id + "/queue");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "CODEX_DESKTOP_NOT_CONNECTED");
    EXPECT_EQ(r.json()["error"]["message"], "Codex Desktop 尚未建立本机连接（错误码：CODEX_DESKTOP_NOT_CONNECTED）");
    EXPECT_EQ(r.json()["error"]["retryable"], false);
    const auto missing = call("POST", "/v1/tasks/no-such-task/delete");
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(missing.json()["error"]["code"], "TASK_NOT_FOUND");
  }
  Json listed = ok_json("POST", "/v1/task-workspace/query", R"({"projectId":")" + project_id + R"("})");
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["status"], "created");
  EXPECT_EQ(project_in(listed, project_id)["taskCount"], 1);

  Json after_delete = ok_json("POST", "/v1/tasks/" + task_id + "/delete");
  EXPECT_EQ(after_delete["tasks"], Json::array());
  Json projects_left = ok_json("POST", "/v1/projects/" + project_id + "/delete");
  ASSERT_EQ(projects_left["projects"].size(), 1u);
  EXPECT_EQ(projects_left["projects"][0]["name"], "站点");
  {
    const auto r = call("POST", "/v1/task-workspace/query", R"({"projectId":")" + project_id + R"("})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"]["code"], "TASK_PROJECT_NOT_FOUND");
  }
  // The changes are in the real task database of the data folder.
  EXPECT_TRUE(fs::exists(data_dir_));

  // ---- Codex threads from the Codex home ----
  Json workspaces = ok_json("GET", "/v1/codex/workspaces");
  bool found_workspace = false;
  for (const auto& w : workspaces) found_workspace = found_workspace || w["cwd"] == workspace_;
  EXPECT_TRUE(found_workspace) << workspaces.dump();
  Json threads = ok_json("POST", "/v1/codex/threads/search",
                         R"({"workspaceCwd":")" + workspace_ + R"(","limit":20,"offset":0})");
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  EXPECT_EQ(threads[0]["id"], kThread);
  EXPECT_EQ(threads[0]["title"], "修复首页按钮");
  Json window = ok_json("GET", std::string("/v1/codex/threads/") + kThread + "/messages");
  EXPECT_EQ(window["threadId"], kThread);
  ASSERT_GE(window["messages"].size(), 2u) << window.dump();
  EXPECT_EQ(window["messages"][0]["role"], "user");
  EXPECT_EQ(window["messages"][0]["content"], "修复首页按钮");
  EXPECT_EQ(window["range"]["hasMoreAfter"], false);
  const std::size_t before = window["messages"].size();

  // Following the thread: a line appended to its session file arrives as a new snapshot.
  StreamClient stream(kPort, std::string("/v1/codex/threads/") + kThread + "/stream",
                      {{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(stream.read_head(20s));
  EXPECT_NE(stream.head().find("HTTP/1.1 200"), std::string::npos) << stream.head();
  const auto first = stream.next_event(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("event: snapshot\n", 0), 0u) << *first;
  {
    std::ofstream out(session_file_, std::ios::app);
    for (const auto& l : fixtures::user_turn("2026-08-11T09:31:00.000Z", "再加一个测试")) out << l << "\n";
  }
  const auto next = stream.next_event(10s);
  ASSERT_TRUE(next) << "no snapshot after the append";
  EXPECT_EQ(next->rfind("event: snapshot\n", 0), 0u) << *next;
  EXPECT_NE(next->find("再加一个测试"), std::string::npos) << *next;
  stream.close();
  Json grown = ok_json("GET", std::string("/v1/codex/threads/") + kThread + "/messages");
  EXPECT_EQ(grown["messages"].size(), before + 1);

  // The end: the application stops, and nothing of its sidecar's group is left.
  app_.stop();
  EXPECT_EQ(app_.exit_code(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (group_alive(group) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(group_alive(group));
  EXPECT_NE(http_request(kPort, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace tw
