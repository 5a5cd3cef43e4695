// Black-box tests of the Codex routes answered through the private RPC.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

// Both headers go out with the requests made through send() and with the stream client's GET. The
// desktop error test expects the X-Request-ID value back in error.requestId, so changing it here
// breaks that check.
const std::vector<std::pair<std::string, std::string>> kWebView = {{"Origin", "tidewell://localhost"},
                                                                     {"X-Request-ID", "codex-1"}};

// The extra member has no place in the connection answer. The route test compares the body
// exactly, so it fails if the sidecar passes unknown members through instead of building its own
// record.
Json connection() {
  return {{"state", "connected"},          {"connected", true},
          {"desktopRunning", true},        {"canRestart", false},
          {"reasonCode", "CODEX_CONNECTED"}, {"message", "Codex Desktop 已连接。"},
          {"checkedAt", "1786441800000"},  {"extra", 1}};
}

// Parent, depth, agent and status members are left out on purpose of the comparison: the search
// row expects them filled in as empty strings, 0 and "unknown".
Json thread() { return {{"id", "th-1"}, {"title", "修复"}, {"updatedAt", ""}}; }

class SidecarCodexRoutes : public ::testing::Test {
 protected:
  // The desktop has to exist first, because its socket path goes into the frame that the sidecar
  // reads at start. A failed assertion here keeps the test body from running against a sidecar
  // that did not come up.
  void SetUp() override {
    desktop_ = std::make_unique<FakeDesktop>(dir_ / "rpc.sock");
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = Sidecar::frame(nullptr, {{"socketPath", desktop_->path()}, {"secret", kSecret}})});
    ASSERT_TRUE(sidecar_->healthy());
  }
  HttpReply send(const std::string& method, const std::string& path, const std::string& body = {}) {
    return http_request(sidecar_->port(), method, path, kWebView, body);
  }
  // The result is captured by value because the handler runs later on a desktop worker thread,
  // after the argument may be gone.
  void answer(const Json& result) {
    desktop_->set_handler([result](const Json&) { return FakeDesktop::ok(result); });
  }
  // Members are destroyed in reverse order, so the sidecar stops first, then the desktop it calls,
  // and the directory holding the socket goes last. Reordering them would pull the socket away
  // from a running sidecar.
  tw::testing::TempDir dir_;
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Sidecar> sidecar_;
};

TEST_F(SidecarCodexRoutes, EachRouteCallsItsMethodAndAnswersItsRecord) {
  // One row holds the HTTP request, the RPC method and params it must turn into, the result the
  // desktop gives back, and the exact HTTP answer expected from that result.
  struct Row {
    std::string method, path, body, rpc;
    Json params, result;
    int status;
    std::string answer;
  };
  // The search row also covers input clean-up: the body says workspace_cwd with " /w ", while the
  // desktop must receive workspaceCwd "/w" and an empty keyword. Its limit of 60 is accepted, and
  // 61 is refused in the next test. The open row turns a plain text result into {"ok":true}.
  const std::vector<Row> rows = {
      {"GET", "/v1/codex/connection", "", "getCodexConnection", Json::object(), connection(), 200,
       R"({"state":"connected","connected":true,"desktopRunning":true,"canRestart":false,)"
       R"("reasonCode":"CODEX_CONNECTED","message":"Codex Desktop 已连接。","checkedAt":"1786441800000"})"},
      {"POST", "/v1/codex/connection/restart", "", "restartCodex", Json::object(),
       {{"state", "restarting"}, {"accepted", true}}, 202, R"({"accepted":true,"state":"restarting"})"},
      {"GET", "/v1/codex/workspaces", "", "listCodexWorkspaces", Json::object(),
       Json::array({{{"title", "site"}, {"cwd", "/w"}, {"threadCount", 2}, {"updatedAt", ""}}}), 200,
       R"([{"cwd":"/w","title":"site","threadCount":2,"updatedAt":""}])"},
      {"POST", "/v1/codex/threads/search", R"({"workspace_cwd":" /w ","limit":60,"offset":0})", "listCodexThreads",
       {{"workspaceCwd", "/w"}, {"limit", 60}, {"offset", 0}, {"keyword", ""}}, Json::array({thread()}), 200,
       R"([{"id":"th-1","title":"修复","parentThreadId":"","depth":0,"agentNickname":"","agentRole":"",)"
       R"("status":"unknown","updatedAt":""}])"},
      {"POST", "/v1/codex/threads/th-1/open", "", "openCodexThread", {{"threadId", "th-1"}}, "已请求打开。", 200,
       R"({"ok":true})"},
  };
  for (const auto& row : rows) {
    answer(row.result);
    const auto r = send(row.method, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.path << ": " << r.body;
    // This is a text comparison, so the order of the members matters as well as their values.
    EXPECT_EQ(r.body, row.answer) << row.path;
    // The desktop's list grows over the rows. The request is recorded before the desktop replies,
    // so once send() has its answer the last entry belongs to this row.
    const auto reqs = desktop_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back()["method"], row.rpc);
    EXPECT_EQ(reqs.back()["params"], row.params) << row.path;
  }
}

TEST_F(SidecarCodexRoutes, InvalidRequestsAnswer422WithoutCallingTheDesktop) {
  // Limits 0 and 61 and offsets -1 and 1000001 are out of range. The others carry a blank
  // workspace, an unknown member, a keyword of 201 characters, and a thread id that begins with a
  // dot.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/v1/codex/threads/search", R"({"workspaceCwd":"/w","limit":0,"offset":0})"},
      {"/v1/codex/threads/search", R"({"workspaceCwd":"/w","limit":61,"offset":0})"},
      {"/v1/codex/threads/search", R"({"workspaceCwd":"/w","limit":1,"offset":-1})"},
      {"/v1/codex/threads/search", R"({"workspaceCwd":"/w","limit":1,"offset":1000001})"},
      {"/v1/codex/threads/search", R"({"workspaceCwd":"  ","limit":1,"offset":0})"},
      {"/v1/codex/threads/search", R"({"workspaceCwd":"/w","limit":1,"offset":0,"sort":"new"})"},
      {"/v1/codex/threads/search", R"({"workspaceCwd":"/w","limit":1,"offset":0,"keyword":")" + std::string(201, 'k') + "\"}"},
      {"/v1/codex/threads/.x/open", ""},
  };
  // An empty list is a result the desktop could properly give, so a request that slipped past
  // validation would not be turned into an error by the reply itself.
  answer(Json::array());
  for (const auto& [path, body] : rows) {
    const auto r = send("POST", path, body);
    EXPECT_EQ(r.status, 422) << path << " " << body;
    EXPECT_EQ(r.json()["error"]["code"], "VALIDATION_ERROR");
  }
  // Requests are never cleared from the list, so one check after the loop covers all the rows.
  EXPECT_TRUE(desktop_->requests().empty());
}

TEST_F(SidecarCodexRoutes, DesktopCodesAndMisfitsMapOntoStatuses) {
  struct Row {
    std::string method, path, body;
    FakeDesktop::Reply reply;
    int status;
    std::string code;
  };
  const std::string search = R"({"workspaceCwd":"/w","limit":1,"offset":0})";
  // Differs from the good record in letter case alone, which must be enough to reject it.
  Json bad_reason = connection();
  bad_reason["reasonCode"] = "codex_connected";
  Json bad_checked = connection();
  bad_checked["checkedAt"] = "17864x";
  // The first six rows are errors reported by the desktop: the code is kept and decides the
  // status. The other five are successful replies whose result breaks the record's rules, such as
  // a threadCount of -1 or a status of "paused", and they must all end as 500 INTERNAL_ERROR.
  const std::vector<Row> rows = {
      {"GET", "/v1/codex/connection", "", FakeDesktop::error("CODEX_CONNECTION_STATE_FAILED", "m"), 500,
       "CODEX_CONNECTION_STATE_FAILED"},
      {"POST", "/v1/codex/connection/restart", "", FakeDesktop::error("CODEX_RESTART_IN_PROGRESS", "m"), 409,
       "CODEX_RESTART_IN_PROGRESS"},
      {"POST", "/v1/codex/connection/restart", "", FakeDesktop::error("CODEX_RESTART_TASK_ACTIVE", "m"), 409,
       "CODEX_RESTART_TASK_ACTIVE"},
      {"GET", "/v1/codex/workspaces", "", FakeDesktop::error("CODEX_UNAVAILABLE", "m"), 503, "CODEX_UNAVAILABLE"},
      {"POST", "/v1/codex/threads/search", search, FakeDesktop::error("INVALID_THREAD_ID", "会话 ID 无效。"), 400,
       "INVALID_THREAD_ID"},
      {"POST", "/v1/codex/threads/th-1/open", "", FakeDesktop::error("CODEX_THREAD_NOT_FOUND", "m"), 404,
       "CODEX_THREAD_NOT_FOUND"},
      {"GET", "/v1/codex/connection", "", FakeDesktop::ok(bad_reason), 500, "INTERNAL_ERROR"},
      {"GET", "/v1/codex/connection", "", FakeDesktop::ok(bad_checked), 500, "INTERNAL_ERROR"},
      {"POST", "/v1/codex/connection/restart", "", FakeDesktop::ok({{"accepted", false}, {"state", "connected"}}), 500,
       "INTERNAL_ERROR"},
      {"GET", "/v1/codex/workspaces", "",
       FakeDesktop::ok(Json::array({{{"cwd", "/w"}, {"title", "t"}, {"threadCount", -1}, {"updatedAt", ""}}})), 500,
       "INTERNAL_ERROR"},
      {"POST", "/v1/codex/threads/search", search,
       FakeDesktop::ok(Json::array({{{"id", "a"}, {"title", "t"}, {"status", "paused"}, {"updatedAt", ""}}})), 500,
       "INTERNAL_ERROR"},
  };
  for (const auto& row : rows) {
    // Capturing the row by reference works because rows outlives the loop and send() waits for the
    // answer before the next handler is set.
    desktop_->set_handler([&](const Json&) { return row.reply; });
    const auto r = send(row.method, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.path << " " << row.code << ": " << r.body;
    EXPECT_EQ(r.json()["error"]["code"], row.code) << row.path;
    EXPECT_EQ(r.json()["error"]["requestId"], "codex-1");
  }
}

TEST_F(SidecarCodexRoutes, MessagesAskForTheWindowAndAnswerIt) {
  // These messages carry no messageOrder, so the sidecar must number them by position. The content
  // repeats the position, which lets the checks below see which message got which number.
  Json messages = Json::array();
  for (int i = 1; i <= 100; ++i) messages.push_back({{"role", "user"}, {"content", std::to_string(i)}, {"extra", 1}});
  answer({{"id", "th-1"}, {"title", "修复"}, {"updatedAt", "1786441800000"}, {"messages", messages}});
  auto r = send("GET", "/v1/codex/threads/th-1/messages");
  ASSERT_EQ(r.status, 200) << r.body;
  // Without a query the desktop is asked for 80 messages with a null upper bound. It answers with
  // 100 anyway, so the sidecar has to cut the window itself: 100 - 80 + 1 = 21 is the first order
  // kept.
  EXPECT_EQ(desktop_->requests().back()["params"], (Json{{"threadId", "th-1"}, {"beforeMessageOrder", nullptr}, {"limit", 80}}));
  Json j = r.json();
  EXPECT_EQ(j["messages"].size(), 80u);
  EXPECT_EQ(j["messages"][0],
            (Json{{"messageOrder", 21}, {"role", "user"}, {"kind", "user"}, {"title", ""}, {"content", "21"},
                  {"status", ""}, {"createdAt", ""}}));
  EXPECT_EQ(j["range"], (Json{{"startMessageOrder", 21}, {"endMessageOrder", 100}, {"hasMoreBefore", true},
                              {"hasMoreAfter", false}}));
  // The bound is exclusive: before 21 with a limit of 20 gives orders 1 to 20.
  r = send("GET", "/v1/codex/threads/th-1/messages?beforeMessageOrder=21&limit=20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(desktop_->requests().back()["params"], (Json{{"threadId", "th-1"}, {"beforeMessageOrder", 21}, {"limit", 20}}));
  EXPECT_EQ(r.json()["range"]["startMessageOrder"], 1);

  // Earlier requests are still in the list, so the refused queries are checked by an unchanged
  // count, not by an empty list.
  const auto count = desktop_->requests().size();
  for (const std::string q : {"?limit=19", "?limit=201", "?beforeMessageOrder=0", "?limit=x"}) {
    EXPECT_EQ(send("GET", "/v1/codex/threads/th-1/messages" + q).status, 422) << q;
  }
  EXPECT_EQ(desktop_->requests().size(), count);

  // Two kinds of bad result are told apart. A message with order 0 gives 500, while a result with
  // no messages at all gives 502 with its own text. The absent title is not the cause, since the
  // next test omits it too and gets 200.
  answer({{"id", "th-1"}, {"messages", Json::array({{{"role", "user"}, {"messageOrder", 0}}})}});
  r = send("GET", "/v1/codex/threads/th-1/messages");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["error"]["code"], "INTERNAL_ERROR");
  answer({{"id", "th-1"}});
  r = send("GET", "/v1/codex/threads/th-1/messages");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.json()["error"]["message"], "会话消息响应格式无效。");
}

// The desktop's orders are 64-bit integers; one at the very top still ends the newest window.
TEST_F(SidecarCodexRoutes, AWindowAtTheTopOrderHoldsTheNewestMessages) {
  constexpr std::int64_t top = INT64_MAX;
  Json messages = Json::array();
  // Counting k from 3 down to 1 gives top - 2, top - 1 and top. Subtracting before adding 1 keeps
  // the sum within 64 bits; adding first would overflow.
  for (std::int64_t k = 3; k >= 1; --k) messages.push_back({{"role", "assistant"}, {"messageOrder", top - k + 1}});
  answer({{"id", "th-1"}, {"messages", messages}});
  auto r = send("GET", "/v1/codex/threads/th-1/messages?limit=20");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  ASSERT_EQ(j["messages"].size(), 3u) << r.body;
  EXPECT_EQ(j["messages"][2]["messageOrder"].get<std::int64_t>(), top);
  // Three messages came back for a limit of 20, yet hasMoreBefore must be true, because the window
  // starts at top - 2 and not at 1.
  EXPECT_EQ(j["range"], (Json{{"startMessageOrder", top - 2}, {"endMessageOrder", top}, {"hasMoreBefore", true},
                              {"hasMoreAfter", false}}));
  // With top itself as the exclusive bound, the window ends at top - 1 and the message left out
  // shows up as hasMoreAfter.
  r = send("GET", "/v1/codex/threads/th-1/messages?limit=20&beforeMessageOrder=" + std::to_string(top));
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.json();
  EXPECT_EQ(j["range"]["endMessageOrder"].get<std::int64_t>(), top - 1) << r.body;
  EXPECT_EQ(j["range"]["hasMoreAfter"], true);

  // The stream's first event is numbered by the last order, and its ids stop there.
  StreamClient client(sidecar_->port(), "/v1/codex/threads/th-1/stream?windowSize=20", kWebView);
  // The head has to be taken off before next_event(), which reads whatever is buffered as chunks.
  ASSERT_TRUE(client.read_head(std::chrono::seconds(10)));
  const auto first = client.next_event(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("id: " + std::to_string(top) + "\n"), std::string::npos) << first->substr(0, 200);
  EXPECT_NE(first->find("\"endMessageOrder\":" + std::to_string(top)), std::string::npos);
  // The added message changes the content but not the highest order. The client sends nothing
  // more, so the next snapshot comes from the sidecar noticing the change, and its id must stay at
  // top because no larger 64-bit value exists.
  messages.push_back({{"role", "user"}, {"messageOrder", 1}});
  answer({{"id", "th-1"}, {"messages", messages}});
  const auto next = client.next_event(std::chrono::seconds(10));
  ASSERT_TRUE(next);
  // Searching backwards from position 0 can match at the very start alone, so this checks that the
  // event begins with these lines.
  EXPECT_EQ(next->rfind("event: snapshot\nid: " + std::to_string(top) + "\n", 0), 0U) << next->substr(0, 200);
}

}  // namespace
}  // namespace tw::sidecar_service::testing
