// Black-box tests of whom the sidecar trusts: the Host a request names, the client-origin header,
// requests that try to stall it through its log, token requests through the tunnel, connections
// made by another account of the machine, and the modes of the files it keeps.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends the same kind of request with one fact changed, such as its Host, its port, its headers or
// the account that makes it, and compares how it is treated. On the main port the app's Origin
// gives the clientId internal-origin; on the relay port, or from another user, the same Origin
// gives 401. The frame below offers no private RPC, so the tests that must see whether the desktop
// was asked use a second fixture with a fake one. The last test turns to the modes of files the
// service finds or creates.
const std::string kNoRpcFrame = "{\"modelCatalog\":null,\"privateRpc\":null}\n";

// The id in the body must equal the one in the response header, so the test need not choose an id
// itself. An empty message leaves the text unchecked.
void expect_error(const HttpReply& r, int status, const std::string& code, const std::string& message = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  const Json j = r.json();
  ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
  EXPECT_EQ(j["error"]["code"], code) << r.body;
  if (!message.empty()) {
    EXPECT_EQ(j["error"]["message"], message);
  }
  EXPECT_EQ(j["error"]["requestId"], r.header("x-request-id"));
}

// Looks again every 20 ms and gives false if the limit runs out first. It is used for the log,
// whose line may be written after the client has its answer.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  return poll_until(system_clock(), system_clock().now() + limit, std::chrono::milliseconds(20), done) ==
         PollOutcome::done;
}

// Every route of the service, its parameters filled in.
struct RouteCall {
  std::string method;
  std::string target;
};
// Reads the service's own route table, so a newly added route is covered without a change here.
std::vector<RouteCall> every_route() {
  std::vector<RouteCall> out;
  for (const auto& r : route_table()) {
    std::string target;
    for (std::size_t i = 0; i < r.path.size(); ++i) {
      // Replaces a whole {parameter} with p1: i jumps to the closing brace and the loop's step
      // moves past it. A pattern like /v1/tasks/{id}/queue becomes /v1/tasks/p1/queue. Each
      // opening brace needs a closing one, because find would otherwise return npos and the step
      // would wrap i round to 0.
      if (r.path[i] == '{') {
        i = r.path.find('}', i);
        target += "p1";
      } else {
        target += r.path[i];
      }
    }
    out.push_back({std::string(boost::beast::http::to_string(r.method)), target});
  }
  return out;
}

class SidecarTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_port_ = tw::testing::reserve_port();
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = kNoRpcFrame, .env = {{"TARVIK_SIDECAR_RELAY_PORT", std::to_string(relay_port_)}}});
    ASSERT_TRUE(sidecar_->healthy());
  }
  int port() const { return sidecar_->port(); }
  std::unique_ptr<Sidecar> sidecar_;
  int relay_port_ = 0;
};

TEST_F(SidecarTrust, AForeignHostIsRefusedOnEveryRouteBeforeItRuns) {
  const auto routes = every_route();
  // Without this, an empty route table would let the loop pass with nothing checked.
  ASSERT_GT(routes.size(), 30u);
  for (const auto& route : routes) {
    // The Origin is one the main port otherwise takes as the app's own, so the 403 is due to the
    // Host alone.
    const auto r = http_request(port(), route.method, route.target,
                                {{"Host", "rebind.attacker.example:18080"}, {"Origin", "tidewell://localhost"}},
                                route.method == "POST" ? "{}" : "");
    expect_error(r, 403, "HOST_NOT_ALLOWED", "请求的 Host 不是本机地址，已拒绝访问。");
    EXPECT_EQ(r.json()["error"]["retryable"], false) << route.target;
  }
  // Neither a path without a route nor a preflight gets past it.
  expect_error(http_request(port(), "GET", "/nowhere", {{"Host", "evil.example"}}), 403, "HOST_NOT_ALLOWED");
  expect_error(http_request(port(), "OPTIONS", "/v1/my-apps",
                            {{"Host", "evil.example"}, {"Origin", "http://evil.example"},
                             {"Access-Control-Request-Method", "GET"}}),
               403, "HOST_NOT_ALLOWED");
}

TEST_F(SidecarTrust, OnlyLoopbackNamesOfThisMachineAreServedOnTheMainPort) {
  struct Row {
    std::string host;
    bool served;
  };
  const std::string p = std::to_string(port());
  const std::vector<Row> rows = {
      {"127.0.0.1", true},         {"127.0.0.1:" + p, true},      {"localhost", true},
      {"LocalHost:" + p, true},    {"[::1]", true},               {"[::1]:" + p, true},
      {"localhost.", false},       {"localhost.attacker.example", false}, {"127.0.0.1.nip.io", false},
      {"127.0.0.2", false},        {"0.0.0.0", false},            {"[::1]x", false},
      {"127.0.0.1:", false},       {"127.0.0.1:80a", false},      {"::1", false},
      {"", false},                 {"attacker.example", false},   {"127.0.0.1 evil", false},
  };
  for (const auto& row : rows) {
    const auto health = http_request(port(), "GET", "/health", {{"Host", row.host}});
    const auto verify = http_request(port(), "GET", "/v1/access-tokens/verify",
                                     {{"Host", row.host}, {"Origin", "tidewell://localhost"}});
    if (row.served) {
      EXPECT_EQ(health.status, 200) << row.host;
      EXPECT_EQ(verify.status, 200) << row.host;
      EXPECT_EQ(verify.json()["clientId"], "internal-origin") << row.host;
    } else {
      expect_error(health, 403, "HOST_NOT_ALLOWED");
      expect_error(verify, 403, "HOST_NOT_ALLOWED");
    }
  }
  // No Host at all, and two of them, name nothing.
  for (const std::string head : {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",
                                 "GET /health HTTP/1.0\r\n\r\n",
                                 "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"}) {
    // Sent as raw text, since the Host line is missing or doubled. HTTP/1.0 does not require a
    // Host, yet that request is refused too, and the doubled one fails although its first name is
    // allowed.
    const std::string raw = raw_exchange(port(), head);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw.substr(0, 200);
    EXPECT_NE(raw.find("HOST_NOT_ALLOWED"), std::string::npos);
  }
  // The tunnel's port is reached by public names and serves them; its requests stay public.
  EXPECT_EQ(http_request(relay_port_, "GET", "/health", {{"Host", "abc.tunnel.example"}}).status, 200);
  expect_error(http_request(relay_port_, "GET", "/v1/access-tokens/verify",
                            {{"Host", "abc.tunnel.example"}, {"Origin", "tidewell://localhost"}}),
               401, "UNAUTHORIZED");
}

TEST_F(SidecarTrust, TheClientOriginHeaderNeverMakesARequestInternal) {
  const auto token = http_request(port(), "POST", "/v1/access-tokens", {{"Origin", "tidewell://localhost"}},
                                  R"({"name":"extension"})")
                         .json()["token"]
                         .get<std::string>();
  for (const std::string target : {"/v1/access-tokens/verify", "/v1/my-apps", "/v1/access-tokens", "/v1/codex/workspaces"}) {
    for (const std::string claimed : {"tidewell://localhost", "http://localhost:1421", "http://127.0.0.1:1421"}) {
      expect_error(http_request(port(), "GET", target, {{"X-Tidewell-Client-Origin", claimed}}), 401, "UNAUTHORIZED",
                   "授权码无效或已失效。");
    }
  }
  // The extension's background: its name plus its token.
  const auto r = http_request(port(), "GET", "/v1/access-tokens/verify",
                              {{"X-Tidewell-Client-Origin", "chrome-extension://abcdef"}, {"Authorization", "Bearer " + token}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The token lets the request in, but as a client of its own and not as the app.
  EXPECT_NE(r.json()["clientId"], "internal-origin");
  // The interface and the built-in web site still pass without one.
  for (const std::string origin : {"tidewell://localhost", "http://localhost:1421", "http://[::1]:1421"}) {
    const auto own = http_request(port(), "GET", "/v1/access-tokens/verify", {{"Origin", origin}});
    EXPECT_EQ(own.json()["clientId"], "internal-origin") << origin;
  }
}

TEST_F(SidecarTrust, HugePathsQueriesAndCredentialsAreAnsweredAndTheServiceStays) {
  std::string long_path = "/";
  for (int i = 0; i < 30000; ++i) long_path += "a=";
  std::string query = "/v1/access-tokens/verify?";
  for (int i = 0; i < 6000; ++i) query += "k" + std::to_string(i) + "=v&";
  // The sizes: the path is 1 + 30,000 × 2 = 60,001 characters, the query has 6,000 parameters, and
  // the credential is 60,007 characters with its prefix.
  const std::string bearer = "Bearer " + std::string(60000, 'x');
  struct Row {
    std::string name;
    std::string target;
    Headers headers;
    int status;
  };
  // The statuses are the ordinary ones: 404 for a path without a route, 200 for parameters that do
  // not matter to the route, 401 for a token that was not issued. Length alone must not change
  // them.
  const std::vector<Row> rows = {
      {"path", long_path, {}, 404},
      {"query", query, {{"Origin", "tidewell://localhost"}}, 200},
      {"bearer", "/v1/access-tokens/verify", {{"Origin", "https://example.com"}, {"Authorization", bearer}}, 401},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(http_request(port(), "GET", row.target, row.headers).status, row.status) << row.name;
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200) << row.name;
    // With no time to wait, wait_exit just looks: an empty result means the process is still
    // running.
    EXPECT_FALSE(sidecar_->wait_exit(0ms).has_value()) << row.name;
  }
  // The access line names the long path, cut to 2,048 characters.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& l : sidecar_->log_lines()) {
      // The path sent was /a=a=a= and so on; the log has [REDACTED] after the first a=, and that
      // start is how the line is recognised.
      if (l.value("message", "") == "http_request" && l["context"]["statusCode"] == 404 &&
          l["context"]["path"].get<std::string>().starts_with("/a=[REDACTED]")) {
        return l["context"]["path"].get<std::string>().size() <= 2048;
      }
    }
    return false;
  }));
  std::ifstream f(sidecar_->log_file());
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Neither the long path nor the query contains an x, so ten in a row would have to come from the
  // credential.
  EXPECT_EQ(log.find("xxxxxxxxxx"), std::string::npos);
}

// ---------------------------------------------------------------- token requests

class SidecarTrustTokenRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<FakeDesktop>(dir_ / "rpc.sock");
    // The desktop turns the request down, yet the caller still gets 200 in the test below: a
    // refusal is passed on as an answer, not as an error.
    desktop_->set_handler([](const Json&) { return FakeDesktop::ok({{"approved", false}, {"message", "用户已拒绝授权。"}}); });
    relay_port_ = tw::testing::reserve_port();
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = Sidecar::frame(nullptr, {{"socketPath", desktop_->path()}, {"secret", kSecret}}),
                       .env = {{"TARVIK_SIDECAR_RELAY_PORT", std::to_string(relay_port_)}}});
    ASSERT_TRUE(sidecar_->healthy());
  }
  tw::testing::TempDir dir_;
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Sidecar> sidecar_;
  int relay_port_ = 0;
};

TEST_F(SidecarTrustTokenRequest, ARelayedRequestAsksNobody) {
  // No header, the app's Origin and the client-origin header are tried in turn; on the relay port
  // they make no difference.
  for (const Headers& headers : {Headers{}, Headers{{"Origin", "tidewell://localhost"}},
                                 Headers{{"X-Tidewell-Client-Origin", "http://localhost:1421"}}}) {
    const auto r = http_request(relay_port_, "POST", "/v1/access-tokens/request", headers, R"({"name":"x"})");
    expect_error(r, 403, "ACCESS_TOKEN_REQUEST_FORBIDDEN", "公网请求不能申请 App 授权码，请在系统设置中创建。");
    EXPECT_EQ(r.json()["error"]["retryable"], false);
  }
  EXPECT_TRUE(desktop_->requests().empty());
}

TEST_F(SidecarTrustTokenRequest, TheDesktopIsToldWhoAsks) {
  struct Row {
    Headers headers;
    std::optional<std::string> origin;
  };
  // Origin is trimmed before it is passed on, and it wins over the client-origin header when both
  // are sent, as in the third row. With neither, the origin key is left out rather than sent
  // empty.
  const std::vector<Row> rows = {
      {{{"Origin", " https://partner.example "}}, "https://partner.example"},
      {{{"X-Tidewell-Client-Origin", "chrome-extension://abc"}}, "chrome-extension://abc"},
      {{{"Origin", "http://localhost:5173"}, {"X-Tidewell-Client-Origin", "chrome-extension://abc"}}, "http://localhost:5173"},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto r = http_request(sidecar_->port(), "POST", "/v1/access-tokens/request", rows[i].headers, R"({"name":"CLI"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reqs = desktop_->requests();
    // Exactly one call per request keeps reqs[i] in step with rows[i].
    ASSERT_EQ(reqs.size(), i + 1);
    const Json& params = reqs[i]["params"];
    if (rows[i].origin) {
      EXPECT_EQ(params["origin"], *rows[i].origin);
    } else {
      EXPECT_FALSE(params.contains("origin")) << params.dump();
    }
    EXPECT_EQ(params["name"], "CLI");
  }
}

// ---------------------------------------------------------------- another account of the machine

// A request made by curl as the user "nobody": the status and the body.
std::pair<int, std::string> as_other_user(int port, const std::string& target, const Headers& headers) {
  tw::process::SpawnOptions s;
  s.program = "/usr/bin/setpriv";
  // What stands before the bare -- belongs to setpriv, which changes to uid and gid 65534 and
  // drops the extra groups; curl then runs with that identity. The -w text puts the status on a
  // line of its own after the body.
  s.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/curl", "-s", "-o", "-", "-w",
            "\n%{http_code}"};
  for (const auto& [k, v] : headers) {
    s.args.push_back("-H");
    s.args.push_back(k + ": " + v);
  }
  s.args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  tw::process::RunOptions o;
  o.time_limit = 30s;
  auto run = tw::process::run(s, o);
  // 0 is not an HTTP status, so a curl that failed or could not be started matches no row, and the
  // second value helps to tell why.
  if (!run || !run->status.success()) return {0, run ? run->err : run.error().text};
  // The last newline is the one -w added; the body may have others. An output of {}, a newline and
  // 401 gives 401 and {}.
  const auto cut = run->out.rfind('\n');
  if (cut == std::string::npos) return {0, run->out};
  return {std::stoi(run->out.substr(cut + 1)), run->out.substr(0, cut)};
}

TEST(SidecarOtherUser, IsPublicAndSeesNoLocalImages) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "setpriv or curl is missing";
  }
  tw::testing::TempDir dir;
  const fs::path home = dir / "home";
  // The picture lies under the folder passed as HOME, and the first preview row shows that the
  // service's own user may see it there.
  fs::create_directories(home / "pics");
  std::ofstream(home / "pics/a.png", std::ios::binary) << "\x89PNG-small";
  Sidecar sidecar({.frame = kNoRpcFrame, .env = {{"HOME", home.string()}}});
  ASSERT_TRUE(sidecar.healthy());
  const std::string preview = "/v1/local-images/preview?path=" + (home / "pics/a.png").string();
  struct Row {
    std::string name;
    std::string method_target;
    Headers headers;
    int own_status;
    int other_status;
    std::string other_code;
  };
  // own_status is what the same request gets when this test's own user makes it. The 503 on
  // /v1/my-apps still means the caller was let in, as the frame gives no private RPC; the other
  // user is stopped earlier with 401.
  const std::vector<Row> rows = {
      {"verify", "/v1/access-tokens/verify", {{"Origin", "tidewell://localhost"}}, 200, 401, "UNAUTHORIZED"},
      {"site origin", "/v1/my-apps", {{"Origin", "http://localhost:1421"}}, 503, 401, "UNAUTHORIZED"},
      {"preview", preview, {{"Origin", "tidewell://localhost"}}, 200, 401, "LOCAL_IMAGE_PREVIEW_FORBIDDEN"},
      {"preview by referer", preview, {{"Referer", "http://127.0.0.1:1421/threads"}}, 200, 401,
       "LOCAL_IMAGE_PREVIEW_FORBIDDEN"},
  };
  for (const auto& row : rows) {
    const auto own = http_request(sidecar.port(), "GET", row.method_target, row.headers);
    EXPECT_EQ(own.status, row.own_status) << row.name << ": " << own.body.substr(0, 200);
    const auto [status, body] = as_other_user(sidecar.port(), row.method_target, row.headers);
    ASSERT_EQ(status, row.other_status) << row.name << ": " << body.substr(0, 300);
    EXPECT_EQ(Json::parse(body, nullptr, false)["error"]["code"], row.other_code) << row.name;
    EXPECT_EQ(body.find("PNG-small"), std::string::npos) << row.name;
  }
  // A business route the task view uses: the access check answers before the desktop is asked.
  tw::process::SpawnOptions s;
  // as_other_user sends plain GETs, so this POST with a body is put together here with the same
  // change of identity.
  s.program = "/usr/bin/setpriv";
  s.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}",
            "-H", "Origin: tidewell://localhost", "-H", "Content-Type: application/json", "--data", "{}",
            "http://127.0.0.1:" + std::to_string(sidecar.port()) + "/v1/task-workspace/query"};
  tw::process::RunOptions o;
  o.time_limit = 30s;
  auto run = tw::process::run(s, o);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->out.ends_with("\n401")) << run->out;
  EXPECT_NE(run->out.find("UNAUTHORIZED"), std::string::npos) << run->out;
}

// ---------------------------------------------------------------- the service's own files

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports on a link itself, not on its target. A failure gives 0, which equals neither
  // 0700 nor 0600, so a missing file fails the comparison. The mask keeps the setuid, setgid and
  // sticky bits in view as well.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SidecarFiles, DatabasesAndTheirFoldersAreTheUsersAlone) {
  tw::testing::TempDir dir;
  const fs::path tokens = dir / "state/tokens/access-tokens.sqlite3";
  // Neither fresh nor deeper exists yet, so the service has to create both, and both are checked
  // for 0700. The tokens folder is there already with 0755 and must be narrowed.
  const fs::path quota = dir / "fresh/deeper/quota.sqlite3";
  const fs::path log = dir / "logs/sidecar.log";
  // Left by an older release with the usual modes: an empty database and journal, a wide folder.
  fs::create_directories(tokens.parent_path());
  ::chmod(tokens.parent_path().c_str(), 0755);
  for (const fs::path& f : {tokens, fs::path(tokens.string() + "-journal")}) {
    // Opening the stream is what creates the empty file; its mode is then set outright, whatever
    // the umask made of it.
    std::ofstream(f).close();
    ::chmod(f.c_str(), 0644);
  }
  fs::create_directories(log.parent_path());
  std::ofstream(log).close();
  ::chmod(log.c_str(), 0666);
  Sidecar sidecar({.frame = kNoRpcFrame,
                   .env = {{"TARVIK_ACCESS_TOKEN_DATABASE_FILE", tokens.string()},
                           {"TARVIK_QUOTA_DATABASE_FILE", quota.string()},
                           {"TARVIK_LOG_FILE", log.string()}}});
  ASSERT_TRUE(sidecar.healthy());
  // A write to each: a token, and a request that counts against the quota.
  const Headers web_view = {{"Origin", "tidewell://localhost"}};
  // Both writes come before the modes are read, so the databases and their side files have been in
  // use by then. The 422 is expected: the empty object fails validation after the quota has
  // counted it.
  EXPECT_EQ(http_request(sidecar.port(), "POST", "/v1/access-tokens", web_view, R"({"name":"a"})").status, 200);
  EXPECT_EQ(http_request(sidecar.port(), "POST", "/v1/text/process", web_view, "{}").status, 422);

  for (const fs::path& folder : {tokens.parent_path(), quota.parent_path(), quota.parent_path().parent_path(),
                                 log.parent_path()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(tokens), 0600u);
  EXPECT_EQ(mode_of(quota), 0600u);
  EXPECT_EQ(mode_of(log), 0600u);
  for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
    for (const fs::path& db : {tokens, quota}) {
      const fs::path companion = db.string() + suffix;
      // Which side files exist depends on how SQLite keeps its journal, so absent ones are passed
      // over. The last check makes sure that at least the quota's -wal was there to be tested.
      if (fs::exists(companion)) {
        EXPECT_EQ(mode_of(companion), 0600u) << companion;
      }
    }
  }
  EXPECT_TRUE(fs::exists(quota.string() + "-wal"));  // the quota store keeps its log while it runs
}

}  // namespace
}  // namespace tw::sidecar_service::testing
