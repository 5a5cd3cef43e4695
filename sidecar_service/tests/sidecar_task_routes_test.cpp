// Black-box tests of the project and task routes: the real binary in front of a fake desktop that
// answers the task methods of the private RPC.

#include <gtest/gtest.h>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

// Posts requests to a running sidecar and checks both ends of the exchange: the HTTP answer and
// the calls the fake desktop recorded. The builders below make one linked project, task and
// session as the desktop would send them, and tests spoil or extend a fresh copy. A reply has to
// be installed with answer() or set_handler() before a request that reaches the desktop is posted.
// The id "task-1" sent in kWebView is looked for again in error bodies and in recorded calls.
const std::vector<std::pair<std::string, std::string>> kWebView = {{"Origin", "tidewell://localhost"},
                                                                     {"X-Request-ID", "task-1"}};

// The two times differ in form: createdAt has a space and no zone, updatedAt is already in UTC
// form. basePrompt is absent and extra is undeclared, so the answer test can see the first filled
// in as "" and the second dropped.
Json project(const std::string& created_at = "2026-08-11 09:30:00") {
  return {{"id", "p1"},         {"name", "官网"},     {"workspacePath", "/home/me/site"}, {"taskCount", 1},
          {"sessionCount", 1},  {"createdAt", created_at}, {"updatedAt", "2026-08-11T09:31:00Z"}, {"extra", true}};
}

Json task(const std::string& status = "created") {
  return {{"id", "t1"},
          {"projectId", "p1"},
          {"title", "修复按钮"},
          {"prompt", "修复首页按钮"},
          {"status", status},
          {"currentSessionId", ""},
          {"externalThreadId", ""},
          {"lastError", ""},
          {"resultJson", "{}"},
          {"createdAt", "2026-08-11 09:32:00"},
          {"updatedAt", "2026-08-11 09:33:00"}};
}

// Here status stands before externalThreadId, while the expected answer has them the other way
// round, so copying the desktop's order would not pass.
Json session() {
  return {{"id", "s1"},       {"projectId", "p1"},         {"taskId", "t1"},
          {"provider", "codex"}, {"workspacePath", "/home/me/site"}, {"title", "修复按钮"},
          {"status", "running"}, {"externalThreadId", "th-1"},  {"createdAt", "2026-08-11 09:34:00"},
          {"updatedAt", "2026-08-11 09:35:00"}};
}

Json workspace() {
  return {{"projects", Json::array({project()})}, {"tasks", Json::array({task()})}, {"sessions", Json::array({session()})}};
}

// Members are destroyed in reverse order: the sidecar first, then the desktop it talks to, then
// the folder that holds the socket.
class SidecarTaskRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<FakeDesktop>(dir_ / "rpc.sock");
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = Sidecar::frame(nullptr, {{"socketPath", desktop_->path()}, {"secret", kSecret}})});
    ASSERT_TRUE(sidecar_->healthy());
  }
  HttpReply post(const std::string& path, const std::string& body = {}) {
    return http_request(sidecar_->port(), "POST", path, kWebView, body);
  }
  // Replies the same whatever method is called, so a wrong call would also succeed; tests that
  // care about the method read it from requests(). The result is captured by value because the
  // handler is used after this function has returned.
  void answer(const Json& result) {
    desktop_->set_handler([result](const Json&) { return FakeDesktop::ok(result); });
  }
  tw::testing::TempDir dir_;
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Sidecar> sidecar_;
};

void expect_error(const HttpReply& r, int status, const std::string& code, const std::string& message,
                  const std::string& name) {
  EXPECT_EQ(r.status, status) << name << ": " << r.body;
  const Json j = r.json();
  // j is const, and the JSON library's operator[] on a const object requires the key to exist, so
  // the shape is checked before the fields are read.
  ASSERT_TRUE(j.is_object() && j.contains("error")) << name << ": " << r.body;
  EXPECT_EQ(j["error"]["code"], code) << name;
  EXPECT_EQ(j["error"]["message"], message) << name;
  EXPECT_EQ(j["error"]["requestId"], "task-1") << name;
}

TEST_F(SidecarTaskRoutes, EachRouteMakesItsOneCallWithItsParams) {
  struct Row {
    std::string path, body, method;
    Json params;
  };
  const std::string att = R"({"id":"a1","name":" 截图 ","mime_type":"image/png","data_url":"data:image/png;base64,AA=="})";
  const Json att_params = {{"id", "a1"}, {"name", "截图"}, {"mimeType", "image/png"}, {"dataUrl", "data:image/png;base64,AA=="}};
  // The rows pin how params are built. A null projectId is the same as none, " p1 " is trimmed,
  // and a missing basePrompt is sent as "". An id from the path joins the body's fields as id on
  // updates, but goes as projectId or taskId on the other routes. The id t-1.x:2 shows that dash,
  // dot and colon are accepted inside an id.
  const std::vector<Row> rows = {
      {"/v1/task-workspace/query", "{}", "loadWorkspaceData", Json::object()},
      {"/v1/task-workspace/query", R"({"projectId":null})", "loadWorkspaceData", Json::object()},
      {"/v1/task-workspace/query", R"({"project_id":" p1 "})", "loadWorkspaceData", {{"projectId", "p1"}}},
      {"/v1/projects", R"({"name":" 官网 ","workspace_path":"/home/me/site"})", "createProject",
       {{"name", "官网"}, {"workspacePath", "/home/me/site"}, {"basePrompt", ""}}},
      {"/v1/projects/p1/update", R"({"name":"官网","workspacePath":"/srv","base_prompt":"先读 README"})", "updateProject",
       {{"name", "官网"}, {"workspacePath", "/srv"}, {"basePrompt", "先读 README"}, {"id", "p1"}}},
      {"/v1/projects/p1/delete", "", "deleteProject", {{"projectId", "p1"}}},
      {"/v1/tasks/t1/update", R"({"title":"t","prompt":"p","attachments":[)" + att + "]}", "updateTask",
       {{"title", "t"}, {"prompt", "p"}, {"attachments", Json::array({att_params})}, {"id", "t1"}}},
      {"/v1/tasks/t1/delete", "", "deleteTask", {{"taskId", "t1"}}},
      {"/v1/tasks/t-1.x:2/queue", "", "queueTask", {{"taskId", "t-1.x:2"}}},
      {"/v1/tasks/t1/complete", "", "completeTask", {{"taskId", "t1"}}},
  };
  answer(workspace());
  for (const auto& row : rows) {
    const auto r = post(row.path, row.body);
    ASSERT_EQ(r.status, 200) << row.path << " " << row.body << ": " << r.body;
    const auto reqs = desktop_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back()["method"], row.method) << row.path;
    EXPECT_EQ(reqs.back()["requestId"], "task-1") << row.path;
    EXPECT_EQ(reqs.back()["params"], row.params) << row.path << " " << row.body;
  }
  // Ten rows must leave ten calls. Looking at back() alone would miss a route that called the
  // desktop twice.
  EXPECT_EQ(desktop_->requests().size(), rows.size());
}

TEST_F(SidecarTaskRoutes, AnswersKeepDeclaredKeysInOrderWithTimesInUtc) {
  answer(workspace());
  auto r = post("/v1/task-workspace/query", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so key order counts as well as the filled-in and dropped keys. createdAt
  // goes from "2026-08-11 09:30:00" to "2026-08-11T09:30:00Z" with the hour unchanged, so a time
  // without a zone is read as UTC.
  EXPECT_EQ(r.body,
            R"({"projects":[{"id":"p1","name":"官网","workspacePath":"/home/me/site","basePrompt":"","taskCount":1,)"
            R"("sessionCount":1,"createdAt":"2026-08-11T09:30:00Z","updatedAt":"2026-08-11T09:31:00Z"}],)"
            R"("tasks":[{"id":"t1","projectId":"p1","title":"修复按钮","prompt":"修复首页按钮","attachments":[],)"
            R"("status":"created","currentSessionId":"","externalThreadId":"","lastError":"","resultJson":"{}",)"
            R"("createdAt":"2026-08-11T09:32:00Z","updatedAt":"2026-08-11T09:33:00Z"}],)"
            R"("sessions":[{"id":"s1","projectId":"p1","taskId":"t1","provider":"codex","workspacePath":"/home/me/site",)"
            R"("title":"修复按钮","externalThreadId":"th-1","status":"running","createdAt":"2026-08-11T09:34:00Z",)"
            R"("updatedAt":"2026-08-11T09:35:00Z"}]})");

  Json created = workspace();
  created["createdTaskId"] = "t1";
  answer(created);
  r = post("/v1/tasks", R"({"projectId":"p1","title":"修复按钮","prompt":"修复首页按钮"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind from position 0 can match at the very start alone, so this is a prefix test:
  // createdTaskId must come before projects.
  EXPECT_EQ(r.body.rfind(R"({"createdTaskId":"t1","projects":[)", 0), 0u) << r.body;
  EXPECT_EQ(desktop_->requests().back()["params"],
            (Json{{"projectId", "p1"}, {"title", "修复按钮"}, {"prompt", "修复首页按钮"}, {"attachments", Json::array()}}));
}

TEST_F(SidecarTaskRoutes, InvalidRequestsAnswer422WithoutCallingTheDesktop) {
  struct Row {
    const char* name;
    std::string path, body;
  };
  const std::string att = R"({"id":"a1","name":"n","mimeType":"image/png","dataUrl":"d"})";
  std::string five = "[";
  // The comma goes before each entry but the first. The text has to stay valid JSON, or the
  // refusal would be for syntax and not for the number of entries.
  for (int i = 0; i < 5; ++i) five += (i ? "," : "") + att;
  five += "]";
  // 205 characters with the spaces, 201 without. Its partner title200 has 204 and passes, so the
  // limit of 200 applies after trimming.
  const std::string title201 = "  " + std::string(201, 'x') + "  ";
  // Ids fail on a leading dash (-p1), a leading underscore (_t1), an inner space (p 1) or a length
  // of 129. Giving projectId in both spellings is refused even when the values agree, and so is a
  // key the route does not declare, such as status on an update.
  const std::vector<Row> rows = {
      {"five_attachments", "/v1/tasks", R"({"projectId":"p1","title":"t","prompt":"p","attachments":)" + five + "}"},
      {"gif", "/v1/tasks", R"({"projectId":"p1","title":"t","prompt":"p","attachments":[{"id":"a1","name":"n","mimeType":"image/gif","dataUrl":"d"}]})"},
      {"undeclared_status", "/v1/tasks/t1/update", R"({"title":"t","prompt":"p","status":"completed"})"},
      {"title_201", "/v1/tasks", R"({"projectId":"p1","title":")" + title201 + R"(","prompt":"p"})"},
      {"blank_prompt", "/v1/tasks", R"({"projectId":"p1","title":"t","prompt":"   "})"},
      {"project_id_bad", "/v1/tasks", R"({"projectId":"-p1","title":"t","prompt":"p"})"},
      {"both_spellings", "/v1/task-workspace/query", R"({"projectId":"p1","project_id":"p1"})"},
      {"query_bad_id", "/v1/task-workspace/query", R"({"projectId":"p 1"})"},
      {"name_101", "/v1/projects", R"({"name":")" + std::string(101, 'n') + R"(","workspacePath":"/w"})"},
      {"no_workspace", "/v1/projects", R"({"name":"n"})"},
      {"base_prompt_long", "/v1/projects", R"({"name":"n","workspacePath":"/w","basePrompt":")" + std::string(20001, 'b') + "\"}"},
      {"path_id_bad", "/v1/tasks/_t1/queue", ""},
      {"path_id_long", "/v1/projects/" + std::string(129, 'p') + "/delete", ""},
      {"attachment_no_id", "/v1/tasks/t1/update", R"({"title":"t","prompt":"p","attachments":[{"name":"n","mimeType":"image/png","dataUrl":"d"}]})"},
  };
  answer(workspace());
  for (const auto& row : rows) {
    expect_error(post(row.path, row.body), 422, "VALIDATION_ERROR", "请求字段校验失败。", row.name);
  }
  // Has to stand before the title200 request, which does reach the desktop.
  EXPECT_TRUE(desktop_->requests().empty());
  // The limits themselves pass.
  const std::string title200 = "  " + std::string(200, 'x') + "  ";
  EXPECT_EQ(post("/v1/tasks/t1/update", R"({"title":")" + title200 + R"(","prompt":"p"})").status, 200);
  EXPECT_EQ(desktop_->requests().back()["params"]["title"], std::string(200, 'x'));
}

TEST_F(SidecarTaskRoutes, DesktopCodesReachTheCallerWithTheirStatus) {
  struct Row {
    std::string path, body, code;
    int status;
    bool retryable;
  };
  const std::string task_body = R"({"projectId":"p1","title":"t","prompt":"p"})";
  const std::string project_body = R"({"name":"n","workspacePath":"/w"})";
  // The bodies are valid, since a request refused by validation would not get as far as the
  // desktop's error. The wording of a code does not give its status:
  // TASK_ATTACHMENT_DATA_URL_INVALID is 409, TASK_PROJECT_CAPACITY_INVALID is 500. Nor does the
  // status settle retryable: RPC_BUSY and CODEX_DESKTOP_NOT_CONNECTED are both 503, but only the
  // first may be retried.
  const std::vector<Row> rows = {
      {"/v1/task-workspace/query", "{}", "TASK_PROJECT_NOT_FOUND", 404, false},
      {"/v1/task-workspace/query", "{}", "TASK_WORKSPACE_LOAD_FAILED", 409, false},
      {"/v1/task-workspace/query", "{}", "TASK_WORKSPACE_RESPONSE_TOO_LARGE", 500, false},
      {"/v1/projects", project_body, "TASK_PROJECT_NAME_TOO_LONG", 400, false},
      {"/v1/projects", project_body, "TASK_PROJECT_NAME_EXISTS", 409, false},
      {"/v1/projects", project_body, "TASK_PROJECT_LIMIT_REACHED", 409, false},
      {"/v1/projects", project_body, "TASK_PROJECT_CAPACITY_INVALID", 500, false},
      {"/v1/projects/p1/update", project_body, "TASK_PROJECT_WORKSPACE_UNAVAILABLE", 409, false},
      {"/v1/projects/p1/delete", "", "TASK_PROJECT_DELETE_FAILED", 409, false},
      {"/v1/tasks", task_body, "TASK_TITLE_REQUIRED", 400, false},
      {"/v1/tasks", task_body, "TASK_PROMPT_TOO_LONG", 400, false},
      {"/v1/tasks", task_body, "TASK_ATTACHMENT_DATA_URL_INVALID", 409, false},
      {"/v1/tasks", task_body, "TASK_WORKSPACE_SERIALIZATION_FAILED", 500, false},
      {"/v1/tasks/t1/update", R"({"title":"t","prompt":"p"})", "TASK_UPDATE_STATUS_FORBIDDEN", 409, false},
      {"/v1/tasks/t1/delete", "", "TASK_DELETE_STATUS_FORBIDDEN", 409, false},
      {"/v1/tasks/t9/queue", "", "TASK_NOT_FOUND", 404, false},
      {"/v1/tasks/t1/queue", "", "CODEX_SEND_UNCERTAIN", 409, false},
      {"/v1/tasks/t1/queue", "", "CODEX_DESKTOP_NOT_CONNECTED", 503, false},
      {"/v1/tasks/t1/queue", "", "RPC_BUSY", 503, true},
      {"/v1/tasks/t1/complete", "", "TASK_ACCEPTANCE_FAILED", 409, false},
  };
  for (const auto& row : rows) {
    const std::string message = "桌面端说明：" + row.code + "（错误码：" + row.code + "）";
    // Captures row and message by reference. Both live until this pass ends, and the next pass
    // installs its own handler before it posts; a call added after the loop would need a new
    // handler first.
    desktop_->set_handler([&](const Json&) { return FakeDesktop::error(row.code, message); });
    const auto r = post(row.path, row.body);
    expect_error(r, row.status, row.code, message, row.code);
    EXPECT_EQ(r.json()["error"]["retryable"], row.retryable) << row.code;
  }
}

TEST_F(SidecarTaskRoutes, AnswersThatDoNotFitTheRecordAre500) {
  struct Row {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  // Each spoil changes a good workspace in place. The "{" in result_not_json is still a string, so
  // that row tests the content of the field, while count_text and time_number test the type.
  const std::vector<Row> rows = {
      {"task_status", [](Json& w) { w["tasks"][0]["status"] = "paused"; }},
      {"session_status", [](Json& w) { w["sessions"][0]["status"] = "queued"; }},
      {"provider", [](Json& w) { w["sessions"][0]["provider"] = "other"; }},
      {"missing_task_field", [](Json& w) { w["tasks"][0].erase("lastError"); }},
      {"count_negative", [](Json& w) { w["projects"][0]["taskCount"] = -1; }},
      {"count_text", [](Json& w) { w["projects"][0]["taskCount"] = "1"; }},
      {"time_number", [](Json& w) { w["projects"][0]["createdAt"] = 5; }},
      {"result_not_json", [](Json& w) { w["tasks"][0]["resultJson"] = "{"; }},
      {"five_attachments",
       [](Json& w) {
         w["tasks"][0]["attachments"] = Json::array();
         for (int i = 0; i < 5; ++i) {
           w["tasks"][0]["attachments"].push_back(
               {{"id", "a"}, {"name", "n"}, {"mimeType", "image/png"}, {"dataUrl", "d"}});
         }
       }},
      {"attachment_gif",
       [](Json& w) {
         w["tasks"][0]["attachments"] =
             Json::array({{{"id", "a"}, {"name", "n"}, {"mimeType", "image/gif"}, {"dataUrl", "d"}}});
       }},
      {"projects_201",
       [](Json& w) {
         // workspace() already has one project, so 200 more make 201.
         for (int i = 0; i < 200; ++i) w["projects"].push_back(project());
       }},
      {"no_sessions", [](Json& w) { w.erase("sessions"); }},
  };
  for (const auto& row : rows) {
    // Built anew for each row, so one row's damage does not carry over to the next.
    Json w = workspace();
    row.spoil(w);
    answer(w);
    expect_error(post("/v1/tasks/t1/complete"), 500, "INTERNAL_ERROR", "服务内部错误。", row.name);
  }
  // The create answer needs its new id.
  answer(workspace());
  // The same workspace is enough for the complete route; here it fails for want of createdTaskId.
  expect_error(post("/v1/tasks", R"({"projectId":"p1","title":"t","prompt":"p"})"), 500, "INTERNAL_ERROR",
               "服务内部错误。", "no_created_id");
  // 200 projects are the most there can be.
  Json w = workspace();
  // One project plus 199 makes 200, which with the row projects_201 fixes the limit from both
  // sides.
  for (int i = 0; i < 199; ++i) w["projects"].push_back(project());
  answer(w);
  EXPECT_EQ(post("/v1/tasks/t1/complete").status, 200);
}

TEST_F(SidecarTaskRoutes, PublicCallersNeedAToken) {
  answer(workspace());
  // No Authorization header is sent. The desktop has a good reply ready, so the 401 and the empty
  // call list show that access is decided before the private call.
  const auto r = http_request(sidecar_->port(), "POST", "/v1/task-workspace/query",
                              {{"Origin", "https://example.com"}, {"X-Request-ID", "task-1"}}, "{}");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_TRUE(desktop_->requests().empty());
}

}  // namespace
}  // namespace tw::sidecar_service::testing
