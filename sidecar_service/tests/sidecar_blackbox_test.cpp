// Black-box tests of tidewell-ai-sidecar: the real binary, a bootstrap frame on its standard input,
// temporary databases and a fake desktop on a Unix socket.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

using namespace std::chrono_literals;

// The smallest frame the service starts with: no models and no desktop connection. It is one
// compact line with a final line feed; the refused cases below show that both matter.
const std::string kNoRpcFrame = "{\"modelCatalog\":null,\"privateRpc\":null}\n";
// An origin the service counts as its own, so requests carrying it need no token on the main port.
const std::vector<std::pair<std::string, std::string>> kWebView = {{"Origin", "tidewell://localhost"}};

// Info lines reach the file in batches: look for up to two seconds.
bool has_log(const Sidecar& s, const std::string& message, const std::function<bool(const Json&)>& pred = nullptr) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    for (const auto& l : s.log_lines()) {
      // The default value lets lines without a message pass by without an exception. The predicate
      // runs only on lines whose message matched, so it can rely on the fields that this message
      // carries.
      if (l.value("message", "") == message && (!pred || pred(l))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Checks the error envelope that failed requests share. An empty `message` leaves the text
// unchecked. The ASSERT lines return from this helper, not from the calling test, which goes on
// after a failure here.
void expect_error(const HttpReply& r, int status, const std::string& code, const std::string& message = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  const Json j = r.json();
  ASSERT_TRUE(j.is_object()) << r.body;
  ASSERT_TRUE(j.contains("error")) << r.body;
  EXPECT_EQ(j["error"]["code"], code) << r.body;
  if (!message.empty()) {
    EXPECT_EQ(j["error"]["message"], message);
  }
  // The id in the body and the one in the header must be the same, so that a client can quote
  // either one.
  EXPECT_EQ(j["error"]["requestId"], r.header("x-request-id"));
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
}

// ---------------------------------------------------------------- start refusals

struct StartCase {
  // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
  // underscores but no spaces or hyphens.
  const char* name;
  std::string frame;
  std::map<std::string, std::string> env;
};

// GoogleTest prints a parameter through this function. Writing the name alone keeps frames out of
// the test output, the one of over 1 MiB included.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartRefused : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartRefused, ExitsWithStatusOneAndOneStartFailedLine) {
  const auto& c = GetParam();
  // The process is expected to exit, so the harness must not wait for it to become healthy.
  Sidecar s({.frame = c.frame, .env = c.env, .wait_healthy = false});
  const auto st = s.wait_exit(15s);
  ASSERT_TRUE(st.has_value()) << "still running";
  EXPECT_EQ(st->code, 1);
  // Before logging is configured the line goes to standard error, after it to the log.
  const std::string err = s.stderr_text();
  // The log is searched only when standard error lacks the line, so a refusal before logging is
  // set up does not cost the two seconds of polling.
  const bool logged = err.find("sidecar_start_failed") != std::string::npos || has_log(s, "sidecar_start_failed");
  EXPECT_TRUE(logged) << err;
  // The failure never quotes the frame or a setting's value.
  EXPECT_EQ(err.find(kSecret), std::string::npos);
}

std::string big_frame() {
  std::string f = "{\"modelCatalog\":[],\"privateRpc\":null,\"pad\":\"";
  // Fills the frame to one byte over 1 MiB (1048576). The text so far has 44 bytes and the ending
  // adds 3, so 1048577 - 44 - 3 = 1048530 letters are added. A change to the prefix is absorbed by
  // size(), but a change to the ending needs a new 3.
  f.append(1048577 - f.size() - 3, 'x');
  f += "\"}\n";
  return f;
}

const Json kRpcOk = Json{{"socketPath", "/tmp/none.sock"}, {"secret", kSecret}};

// Each frame must end the start with status 1. They range from no input at all, through wrong
// framing (no line feed, several lines), wrong encoding (0xff never occurs in UTF-8) and wrong
// keys, to well-formed frames with a bad value inside, such as a secret that is too short or a
// socket path that is not absolute. The function at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Frames, StartRefused,
    ::testing::Values(
        StartCase{"empty", "", {}},
        StartCase{"no_final_line_feed", "{\"modelCatalog\":null,\"privateRpc\":null}", {}},
        StartCase{"pretty_printed", "{\n\"modelCatalog\": null,\n\"privateRpc\": null\n}\n", {}},
        StartCase{"third_key", "{\"modelCatalog\":null,\"privateRpc\":null,\"x\":1}\n", {}},
        StartCase{"one_key", "{\"modelCatalog\":null}\n", {}},
        StartCase{"not_json", "modelCatalog\n", {}},
        StartCase{"not_utf8", "{\"modelCatalog\":null,\"privateRpc\":\"\xff\"}\n", {}},
        StartCase{"over_one_mib", big_frame(), {}},
        StartCase{"bad_catalog", "{\"modelCatalog\":[{\"id\":\"a\"}],\"privateRpc\":null}\n", {}},
        StartCase{"short_secret", Sidecar::frame(nullptr, {{"socketPath", "/tmp/x.sock"}, {"secret", "short"}}), {}},
        StartCase{"relative_socket", Sidecar::frame(nullptr, {{"socketPath", "x.sock"}, {"secret", kSecret}}), {}},
        StartCase{"rpc_extra_key", Sidecar::frame(nullptr, {{"socketPath", "/x"}, {"secret", kSecret}, {"k", 1}}), {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The frame is the accepted one throughout, so the refusal comes from the setting. 1023 and 65536
// lie directly outside the range 1024 to 65535, and the development token of 31 characters is
// refused for its length. "LOCALHOST" shows that the host is compared with regard to case, and the
// blank host that a value of spaces does not fall back to a default.
INSTANTIATE_TEST_SUITE_P(
    Environment, StartRefused,
    ::testing::Values(StartCase{"wildcard_host", kNoRpcFrame, {{"TARVIK_SIDECAR_HOST", "0.0.0.0"}}},
                      StartCase{"lan_host", kNoRpcFrame, {{"TARVIK_SIDECAR_HOST", "192.168.1.20"}}},
                      StartCase{"capital_localhost", kNoRpcFrame, {{"TARVIK_SIDECAR_HOST", "LOCALHOST"}}},
                      StartCase{"empty_host", kNoRpcFrame, {{"TARVIK_SIDECAR_HOST", " "}}},
                      StartCase{"port_below", kNoRpcFrame, {{"TARVIK_SIDECAR_PORT", "1023"}}},
                      StartCase{"port_above", kNoRpcFrame, {{"TARVIK_SIDECAR_PORT", "65536"}}},
                      StartCase{"port_letters", kNoRpcFrame, {{"TARVIK_SIDECAR_PORT", "http"}}},
                      StartCase{"relay_port_invalid", kNoRpcFrame, {{"TARVIK_SIDECAR_RELAY_PORT", "80"}}},
                      StartCase{"concurrency_zero", kNoRpcFrame, {{"TARVIK_CONCURRENCY_LIMIT", "0"}}},
                      StartCase{"concurrency_empty", kNoRpcFrame, {{"TARVIK_CONCURRENCY_LIMIT", ""}}},
                      StartCase{"dev_token_short",
                                kNoRpcFrame,
                                {{"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"},
                                 {"TARVIK_DEV_ACCESS_TOKEN", std::string(31, 'a')}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SidecarStart, StdinLeftOpenTimesOutAfterFiveSeconds) {
  const auto t0 = std::chrono::steady_clock::now();
  // With standard input held open and nothing written, the service sees neither a line nor an end
  // of input, and only its own time limit can end the wait.
  Sidecar s({.frame = "", .keep_stdin_open = true, .wait_healthy = false});
  const auto st = s.wait_exit(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  // The lower bound separates the time-out from the immediate refusal of an empty, closed input.
  // It sits half a second below the nominal five to leave room for timer differences; the upper
  // bound is the 15 s of wait_exit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
}

TEST(SidecarStart, PortWithBlanksStartsAndTermStopsWithZero) {
  const int port = tw::testing::reserve_port();
  // The port is given with blanks on both sides, which the service has to strip. The test knows
  // the number itself and polls it directly.
  Sidecar s({.frame = kNoRpcFrame, .env = {{"TARVIK_SIDECAR_PORT", "  " + std::to_string(port) + "  "}}, .wait_healthy = false});
  bool up = false;
  // Up to 300 tries with 20 ms between them: about six seconds plus the time the requests take.
  for (int i = 0; i < 300 && !up; ++i) {
    up = http_request(port, "GET", "/health").status == 200;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up);
  s.terminate();
  // A stop on request is a normal end, so the logged exit code has to be 0, unlike the 1 of a
  // refused start.
  EXPECT_TRUE(has_log(s, "sidecar_stopped", [](const Json& l) { return l["context"]["exitCode"] == 0; }));
  EXPECT_TRUE(has_log(s, "service_started"));
}

TEST(SidecarStart, PortInUseFailsWithoutTryingAnother) {
  Sidecar first({.frame = kNoRpcFrame});
  ASSERT_TRUE(first.healthy());
  // The first service still holds the port while the second starts, so the second has to exit with
  // 1 rather than move to a free port.
  Sidecar second({.frame = kNoRpcFrame, .env = {{"TARVIK_SIDECAR_PORT", std::to_string(first.port())}}, .wait_healthy = false});
  const auto st = second.wait_exit(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
}

// ---------------------------------------------------------------- the frame

class SidecarFrame : public ::testing::Test {
 protected:
  // One process serves the whole suite, which saves a start per test. Its log and state are
  // therefore shared, and a test that looks for its own log line needs something unique in it,
  // such as a request id.
  static void SetUpTestSuite() { sidecar_ = new Sidecar({.frame = kNoRpcFrame}); }
  static void TearDownTestSuite() {
    delete sidecar_;
    sidecar_ = nullptr;
  }
  static Sidecar* sidecar_;
  int port() const { return sidecar_->port(); }
};
// The definition that the static member needs; it stays null until SetUpTestSuite runs.
Sidecar* SidecarFrame::sidecar_ = nullptr;

TEST_F(SidecarFrame, HealthAnswersItsFixedBody) {
  ASSERT_TRUE(sidecar_->healthy());
  const auto r = http_request(port(), "GET", "/health", {{"Accept", "application/json"}});
  EXPECT_EQ(r.status, 200);
  // Compared as text, not as JSON, so the order of the keys and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(r.body, R"({"ok":true,"name":"tidewell-ai-api"})");
  // No id was sent, so the service makes one: 32 lowercase hexadecimal characters.
  EXPECT_TRUE(std::regex_match(r.header("x-request-id"), std::regex("[0-9a-f]{32}")));
}

TEST_F(SidecarFrame, RequestIdIsKeptOnlyWhenItFitsThePattern) {
  const std::string good = "Partner.attempt_01-AZ";
  // Blanks around the id are dropped before it is matched, and the kept id appears in both the
  // header and the error body.
  auto r = http_request(port(), "GET", "/nowhere", {{"X-Request-ID", "  " + good + " "}});
  EXPECT_EQ(r.header("x-request-id"), good);
  EXPECT_EQ(r.json()["error"]["requestId"], good);
  // Too long at 129 characters, a space inside, and a non-ASCII letter: the request is still
  // answered, but under a generated id instead of the one sent.
  for (const std::string& bad : {std::string(129, 'a'), std::string("has space"), std::string("caf\xc3\xa9")}) {
    r = http_request(port(), "GET", "/health", {{"X-Request-ID", bad}});
    EXPECT_TRUE(std::regex_match(r.header("x-request-id"), std::regex("[0-9a-f]{32}"))) << bad;
  }
  // A non-ASCII value ends the search even when a good one follows.
  r = http_request(port(), "GET", "/health", {{"X-Request-ID", "caf\xc3\xa9"}, {"X-Request-ID", "later-good"}});
  EXPECT_NE(r.header("x-request-id"), "later-good");
}

TEST_F(SidecarFrame, UnknownPathsAndMethodsAnswerTheirEnvelopes) {
  auto r = http_request(port(), "GET", "/v1/nothing-here", {{"X-Request-ID", "nf-1"}});
  expect_error(r, 404, "NOT_FOUND", "接口不存在。");
  r = http_request(port(), "DELETE", "/health");
  expect_error(r, 405, "METHOD_NOT_ALLOWED", "请求方法不允许。");
  // The access line is found by the request id, since other tests write to the same log. A request
  // without a token or a known origin is logged as "anonymous".
  const bool logged = has_log(*sidecar_, "http_request", [](const Json& l) {
    return l["context"]["requestId"] == "nf-1" && l["context"]["errorCode"] == "NOT_FOUND" &&
           l["context"]["statusCode"] == 404 && l["logger"] == "tarvik.access" && l["context"]["clientId"] == "anonymous";
  });
  EXPECT_TRUE(logged);
  http_request(port(), "GET", "/health", {{"X-Request-ID", "ok-1"}});
  // A successful request has the errorCode field too, as an empty string, so readers of the log
  // need not test for its presence.
  EXPECT_TRUE(has_log(*sidecar_, "http_request", [](const Json& l) {
    return l["context"]["requestId"] == "ok-1" && l["context"]["errorCode"] == "";
  }));
}

TEST_F(SidecarFrame, PreflightIsAnsweredWithoutAccessCheckAndResponsesExposeHeaders) {
  // The route itself needs access rights, but a browser sends a preflight without credentials.
  // Answering it with 401 would block the real request before it was made.
  auto r = http_request(port(), "OPTIONS", "/v1/access-tokens",
                        {{"Origin", "https://anywhere.example"}, {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-max-age"), "600");
  EXPECT_NE(r.header("access-control-allow-methods").find("POST"), std::string::npos);
  // The allowed headers repeat what the preflight asked for.
  EXPECT_EQ(r.header("access-control-allow-headers"), "authorization,content-type");
  EXPECT_FALSE(r.header("x-request-id").empty());
  r = http_request(port(), "GET", "/health", {{"Origin", "https://anywhere.example"}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-expose-headers"), "X-Request-ID, Retry-After, WWW-Authenticate");
  // Browsers reject credentials together with a wildcard origin, so this header must stay absent
  // while the origin is "*".
  EXPECT_TRUE(r.header("access-control-allow-credentials").empty());
}

TEST_F(SidecarFrame, DeclaredBodyOverTheLimitIsRefusedBeforeReading) {
  // Only the head is sent: an answer proves nothing of the body was waited for.
  const std::string raw = raw_exchange(port(),
                                       "POST /v1/access-tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 138412033\r\n\r\n");
  // The declared length 138412033 is one byte over 132 MiB (132 * 1048576 = 138412032), so this is
  // the smallest length that has to be refused.
  EXPECT_NE(raw.find("HTTP/1.1 413"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"REQUEST_BODY_TOO_LARGE\""), std::string::npos);
  EXPECT_NE(raw.find("请求体超过服务限制。"), std::string::npos);
}

// Without a Content-Length the size is not known in advance, so the limit has to be enforced while
// chunks arrive. The path does not exist either: 413 instead of 404 shows that the limit takes
// effect first.
TEST_F(SidecarFrame, ChunkedBodyGrowingPastTheLimitIsRefused) {
  std::string req = "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'a');
  char size[32];
  // Chunk sizes are written in hexadecimal: 1 MiB becomes "100000" followed by the line end.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // 133 chunks of 1 MiB pass the limit of 132 MiB by one chunk.
  for (int i = 0; i < 133; ++i) req += size + chunk + "\r\n";
  req += "0\r\n\r\n";
  const std::string raw = raw_exchange(port(), req);
  // On failure only the first 200 characters are printed.
  EXPECT_NE(raw.find("HTTP/1.1 413"), std::string::npos) << raw.substr(0, 200);
}

TEST_F(SidecarFrame, ValidationFailuresAnswer422BeforeAccessChecks) {
  // Malformed JSON on a route with a body: 422 even without any origin or token. (Well-formed JSON
  // of the wrong shape passes the access check first.)
  for (const std::string& body : {std::string("{"), std::string("{\"name\":\"a\"} x"), std::string("")}) {
    auto r = http_request(port(), "POST", "/v1/access-tokens", {}, body);
    expect_error(r, 422, "VALIDATION_ERROR", "请求字段校验失败。");
  }
  // The body is valid JSON this time; the content type alone causes the refusal.
  auto r = http_request(port(), "POST", "/v1/access-tokens", {{"Content-Type", "text/plain"}}, R"({"name":"a"})");
  expect_error(r, 422, "VALIDATION_ERROR");
  EXPECT_TRUE(has_log(*sidecar_, "request_validation_failed"));
}

TEST_F(SidecarFrame, OpenApiDescribesRoutesAndDocsPageIsSelfContained) {
  auto r = http_request(port(), "GET", "/openapi.json");
  ASSERT_EQ(r.status, 200);
  const Json doc = r.json();
  EXPECT_EQ(doc["info"]["title"], "Tidewell AI API");
  EXPECT_EQ(doc["info"]["version"], "1.0.0");
  EXPECT_EQ(doc["servers"][0]["url"], "http://127.0.0.1:18080");
  EXPECT_TRUE(doc["components"]["securitySchemes"].contains("AppAccessToken"));
  const Json& create = doc["paths"]["/v1/access-tokens"]["post"];
  // A security requirement is an object whose key is the scheme's name, hence the look at the
  // first key.
  EXPECT_EQ(create["security"][0].begin().key(), "AppAccessToken");
  // Health and the token request are open routes; a security entry on them would tell clients to
  // send a token that they do not need, or do not have yet.
  EXPECT_FALSE(doc["paths"]["/health"]["get"].contains("security"));
  EXPECT_FALSE(doc["paths"]["/v1/access-tokens/request"]["post"].contains("security"));
  // The position in the list counts here: the size error is expected first under 413, and the
  // internal error last under 500.
  EXPECT_EQ(create["x-error-codes"]["413"][0]["code"], "REQUEST_BODY_TOO_LARGE");
  EXPECT_EQ(create["x-error-codes"]["500"].back()["code"], "INTERNAL_ERROR");
  EXPECT_EQ(create["responses"]["401"]["content"]["application/json"]["example"]["error"]["requestId"],
            "partner-attempt-001");
  EXPECT_TRUE(create["responses"]["401"]["headers"].contains("WWW-Authenticate"));
  const Json& request = doc["paths"]["/v1/access-tokens/request"]["post"];
  EXPECT_TRUE(request["responses"]["503"]["headers"].contains("Retry-After"));
  bool rpc_busy_retryable = false;
  // Scans the whole list because the place of RPC_BUSY among the 503 codes is not fixed.
  for (const auto& c : request["x-error-codes"]["503"]) rpc_busy_retryable |= c["code"] == "RPC_BUSY" && c["retryable"] == true;
  EXPECT_TRUE(rpc_busy_retryable);
  // The description view groups the routes by these six tags only; a route outside them falls into
  // an unnamed group.
  const std::set<std::string> tags = {"基础", "鉴权", "AI", "我的应用", "会话管理", "任务管理"};
  for (const auto& [path, ops] : doc["paths"].items()) {
    // Internal routes must not show up in the public description.
    EXPECT_EQ(path.find("/internal"), std::string::npos);
    for (const auto& [method, op] : ops.items()) {
      // Exactly one tag per operation, so that each route appears in one group. A new route has to
      // take one of the tags above, or this loop fails.
      ASSERT_EQ(op["tags"].size(), 1U) << path;
      EXPECT_TRUE(tags.contains(op["tags"][0].get<std::string>())) << method << " " << path << " " << op["tags"][0];
      bool has_header = false;
      // Each operation has to document the request id header. The flag is collected over all
      // parameters, since their order does not matter.
      for (const auto& p : op["parameters"]) has_header |= p["name"] == "X-Request-ID" && p["in"] == "header";
      EXPECT_TRUE(has_header) << path;
    }
  }
  EXPECT_EQ(doc["paths"]["/v1/codex/workspaces"]["get"]["tags"][0], "会话管理");
  EXPECT_EQ(doc["paths"]["/v1/task-workspace/query"]["post"]["tags"][0], "任务管理");
  // Clients are told that unknown keys are refused, which WriteRequestRules checks on the live
  // route.
  EXPECT_EQ(doc["components"]["schemas"]["AppAccessTokenWriteRequest"]["additionalProperties"], false);
  r = http_request(port(), "GET", "/docs");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(r.body.find("openapi.json"), std::string::npos);
  // The page must work without the internet: no external script and no absolute address of either
  // scheme may occur in it.
  EXPECT_EQ(r.body.find("<script src"), std::string::npos);
  EXPECT_EQ(r.body.find("http://"), std::string::npos);
  EXPECT_EQ(r.body.find("https://"), std::string::npos);
}

// ---------------------------------------------------------------- access control and tokens

class SidecarAccess : public ::testing::Test {
 protected:
  // Each test gets a process of its own, unlike in SidecarFrame, because these tests change the
  // stored tokens or restart with other settings.
  void SetUp() override { start({}); }
  void start(std::map<std::string, std::string> env) {
    // The old process is let go before the next is made, so a test can call start again with other
    // settings. `env` is taken by value because the relay port is added to it, replacing one
    // passed in.
    sidecar_.reset();
    relay_port_ = tw::testing::reserve_port();
    env["TARVIK_SIDECAR_RELAY_PORT"] = std::to_string(relay_port_);
    sidecar_ = std::make_unique<Sidecar>(SidecarOptions{.frame = kNoRpcFrame, .env = env});
    // A failure here returns from start only; the calling test carries on with a service that is
    // not healthy.
    ASSERT_TRUE(sidecar_->healthy());
  }
  int port() const { return sidecar_->port(); }
  // Creates a token from the internal origin and returns the whole answer. This is the one place
  // where tests in this fixture get the token's text, since the listing leaves it out.
  Json create(const std::string& body = R"({"name":"tool"})") {
    auto r = http_request(port(), "POST", "/v1/access-tokens", kWebView, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Asks the service who the caller is, which makes the access decision visible. 0 stands for the
  // main port; relay tests pass relay_port_.
  HttpReply verify(const std::vector<std::pair<std::string, std::string>>& h, int on_port = 0) {
    return http_request(on_port ? on_port : port(), "GET", "/v1/access-tokens/verify", h);
  }
  std::unique_ptr<Sidecar> sidecar_;
  int relay_port_ = 0;
};

TEST_F(SidecarAccess, OriginDecidesWhetherATokenIsNeeded) {
  struct Row {
    std::string origin;
    bool internal;
  };
  // No row sends a token, so the origin alone decides. Near misses matter most: loopback on port
  // 1421 is internal in three spellings, but ports 1420, 3000 and 18080 are not, and neither is a
  // LAN host on 1421. "null" is what browsers send for an opaque origin.
  const std::vector<Row> rows = {
      {"tidewell://localhost", true},   {"http://localhost:1421", true},   {"http://127.0.0.1:1421", true},
      {"http://[::1]:1421", true},      {"http://localhost:3000", false},  {"http://127.0.0.1:18080", false},
      {"http://192.168.1.5:1421", false}, {"http://10.0.0.2", false},      {"https://example.com", false},
      {"null", false},                  {"http://localhost:1420", false},  {"chrome-extension://abcdef", false}};
  for (const auto& row : rows) {
    const auto r = verify({{"Origin", row.origin}});
    if (row.internal) {
      EXPECT_EQ(r.status, 200) << row.origin;
      EXPECT_EQ(r.json()["clientId"], "internal-origin") << row.origin;
    } else {
      expect_error(r, 401, "UNAUTHORIZED", "授权码无效或已失效。");
      // A 401 has to name the scheme that the client should use.
      EXPECT_EQ(r.header("www-authenticate"), "Bearer") << row.origin;
    }
  }
}

TEST_F(SidecarAccess, MissingOriginIsRefusedEvenWithAValidToken) {
  // The token is valid, so the missing origin is the only reason left for the refusal.
  const std::string token = create()["token"];
  auto r = verify({{"Authorization", "Bearer " + token}});
  expect_error(r, 401, "ORIGIN_REQUIRED", "业务请求缺少 Origin，已拒绝访问。");
  EXPECT_EQ(r.header("www-authenticate"), "Bearer");
  // The extension's client-origin header stands in for Origin.
  r = verify({{"Authorization", "bearer " + token}, {"X-Tidewell-Client-Origin", "chrome-extension://abc"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The client id is now the token's own id and not "internal-origin", so the request was accepted
  // because of its token.
  EXPECT_TRUE(std::regex_match(r.json()["clientId"].get<std::string>(), std::regex("token_[A-Za-z0-9_-]{22}")));
}

TEST_F(SidecarAccess, WrongTokenFailsEvenFromAnInternalOrigin) {
  // A token that is sent has to be valid; an origin that would pass without one does not make up
  // for it.
  const auto r = verify({{"Origin", "tidewell://localhost"}, {"Authorization", "Bearer quorlink_wrong"}});
  expect_error(r, 401, "UNAUTHORIZED");
}

TEST_F(SidecarAccess, RelayedRequestsAreAlwaysPublic) {
  // An internal origin passes on the main port, but a request through the relay may claim any
  // origin, so there it does not replace a token.
  auto r = verify({{"Origin", "tidewell://localhost"}}, relay_port_);
  expect_error(r, 401, "UNAUTHORIZED");
  r = verify({{"Origin", "http://localhost:1421"}}, relay_port_);
  expect_error(r, 401, "UNAUTHORIZED");
  // The token is made on the main port and used on the relay port; both ports work on the same
  // store. The client id shows that the token was decisive even though the origin looks internal.
  const std::string token = create()["token"];
  r = verify({{"Origin", "tidewell://localhost"}, {"Authorization", "Bearer " + token}}, relay_port_);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.json()["clientId"], "internal-origin");
}

TEST_F(SidecarAccess, DevelopmentTokenPassesBeforeTheOriginWhenSwitchedOn) {
  const std::string dev(40, 'd');
  // Replaces the service from SetUp with one that has the development token switched on. Its 40
  // characters stay clear of the 31 that are refused at start.
  start({{"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"}, {"TARVIK_DEV_BEARER_TOKEN", dev}});
  // No Origin is sent: an ordinary token would fail here with ORIGIN_REQUIRED, so this token is
  // checked before the origin.
  auto r = verify({{"Authorization", "Bearer " + dev}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["clientId"], "dev-access-token");
  // Every request on the tunnel's port is public: the development token does not pass there.
  expect_error(verify({{"Authorization", "Bearer " + dev}}, relay_port_), 401, "ORIGIN_REQUIRED");
  // With an origin present the error changes from ORIGIN_REQUIRED to UNAUTHORIZED: on the relay
  // port the development token is just an unknown token.
  expect_error(verify({{"Origin", "https://example.com"}, {"Authorization", "Bearer " + dev}}, relay_port_), 401,
               "UNAUTHORIZED", "授权码无效或已失效。");
  // Anything but "1" leaves it off.
  start({{"TARVIK_ENABLE_DEV_BEARER_TOKEN", "true"}, {"TARVIK_DEV_ACCESS_TOKEN", dev}});
  expect_error(verify({{"Authorization", "Bearer " + dev}}), 401, "ORIGIN_REQUIRED");
}

TEST_F(SidecarAccess, TokenLifecycle) {
  // Uses the second spelling "expires_at" and a name with blanks around it; the answer has the
  // name trimmed.
  const Json made = create(R"({"name":"  插件  ","expires_at":null})");
  EXPECT_EQ(made["name"], "插件");
  EXPECT_EQ(made["status"], "active");
  EXPECT_TRUE(made["expiresAt"].is_null());
  EXPECT_TRUE(std::regex_match(made["token"].get<std::string>(), std::regex("quorlink_[A-Za-z0-9_-]{43}")));
  // The fraction is optional in the pattern, but when present it has exactly six digits, and the
  // time is given in UTC.
  EXPECT_TRUE(std::regex_match(made["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
  const std::string token = made["token"];
  const std::string id = made["id"];
  auto r = verify({{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token}});
  // This use also sets the last-used time that the listing is checked for below.
  EXPECT_EQ(r.json()["clientId"], id);
  // A second token makes the order of the listing visible: the newest comes first.
  create(R"({"name":"second"})");

  r = http_request(port(), "GET", "/v1/access-tokens", kWebView);
  ASSERT_EQ(r.status, 200);
  const Json list = r.json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "second");
  EXPECT_EQ(list[1]["id"], id);
  EXPECT_FALSE(list[1]["lastUsedAt"].is_null());
  // The text of a token is given out once, at creation. The search through the raw answer below
  // also catches it under any other key.
  for (const auto& t : list) EXPECT_TRUE(t["token"].is_null());
  EXPECT_EQ(r.body.find(token), std::string::npos);

  r = http_request(port(), "POST", "/v1/access-tokens/" + id + "/revoke", kWebView);
  ASSERT_EQ(r.status, 200);
  const Json first = r.json();
  EXPECT_EQ(first["status"], "revoked");
  // Lets the clock move on, so that a second revocation that wrote a new time would give a
  // different answer. The comparison below then shows that revoking again changes nothing.
  std::this_thread::sleep_for(5ms);
  r = http_request(port(), "POST", "/v1/access-tokens/" + id + "/revoke", kWebView);
  EXPECT_EQ(r.json(), first);
  expect_error(verify({{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token}}), 401, "UNAUTHORIZED");

  expect_error(http_request(port(), "POST", "/v1/access-tokens/token_unknown/revoke", kWebView), 404,
               "ACCESS_TOKEN_NOT_FOUND", "授权码不存在。");
  // The form of the id is checked before the lookup: "-bad" is invalid and gets 422, while the
  // well-formed unknown id above gets 404.
  expect_error(http_request(port(), "POST", "/v1/access-tokens/-bad/revoke", kWebView), 422, "VALIDATION_ERROR");
  // The token text is nowhere in the database file.
  std::ifstream db(sidecar_->token_db(), std::ios::binary);
  // Reads the raw file and not the tables, so the text would be found in whatever column or page
  // it had been left.
  const std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(token), std::string::npos);
}

TEST_F(SidecarAccess, WriteRequestRules) {
  // Blanks as expiry count as no expiry. A past time, a time without an offset and free text are
  // refused, and so is sending both spellings of the key at once. Names may have 100 characters
  // but not 101, and not blanks alone. Unknown keys such as "status" are refused instead of
  // ignored.
  const std::vector<std::pair<std::string, int>> rows = {
      {R"({"name":"ok","expiresAt":"2999-01-01T00:00:00Z"})", 200},
      {R"({"name":"ok","expiresAt":"   "})", 200},
      {R"({"name":"ok","expiresAt":"2000-01-01T00:00:00Z"})", 422},
      {R"({"name":"ok","expiresAt":"2999-01-01T00:00:00"})", 422},
      {R"({"name":"ok","expiresAt":"tomorrow"})", 422},
      {R"({"name":"   "})", 422},
      {R"({"name":")" + std::string(101, 'n') + R"("})", 422},
      {R"({"name":")" + std::string(100, 'n') + R"("})", 200},
      {R"({"name":"ok","status":"active"})", 422},
      {R"({"name":"ok","expiresAt":"x","expires_at":"y"})", 422},
      {R"({"name":5})", 422},
      {R"({})", 422},
  };
  for (const auto& [body, status] : rows) {
    const auto r = http_request(port(), "POST", "/v1/access-tokens", kWebView, body);
    EXPECT_EQ(r.status, status) << body << " -> " << r.body;
  }
  const auto r = http_request(port(), "POST", "/v1/access-tokens", kWebView,
                              R"({"name":"tz","expiresAt":"2999-03-04T08:30:00.250+08:00"})");
  // Stored in UTC with six decimals: 08:30:00.250 at +08:00 is 00:30:00.250000Z on the same day.
  EXPECT_EQ(r.json()["expiresAt"], "2999-03-04T00:30:00.250000Z");
}

TEST_F(SidecarAccess, PassedExpiryIsListedExpiredAndRefused) {
  // The text sent has whole seconds, so the fraction is cut off and the expiry lies between one
  // and two seconds ahead: still in the future when the token is created.
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(2);
  const std::time_t tt = std::chrono::system_clock::to_time_t(soon);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const Json made = create(std::string(R"({"name":"brief","expiresAt":")") + when + "\"}");
  const std::string token = made["token"];
  // Longer than the two seconds above, so the expiry has passed whatever fraction was cut off.
  std::this_thread::sleep_for(2200ms);
  const auto list = http_request(port(), "GET", "/v1/access-tokens", kWebView).json();
  // Nothing was called to end the token; the status follows from the time alone.
  EXPECT_EQ(list[0]["status"], "expired");
  expect_error(verify({{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token}}), 401, "UNAUTHORIZED");
}

TEST(SidecarTokenStore, TableWithTokenTextIsConvertedAtStart) {
  tw::testing::TempDir dir;
  const auto db_path = dir / "old.sqlite3";
  // Has the usual prefix, so the service treats it like a token it made itself, and is distinctive
  // enough to search for in the file.
  const std::string old_token = "quorlink_legacyTokenTextThatMustDisappearFromTheFile00";
  {
    // The block closes this connection before the service opens the same file.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE access_token (id TEXT PRIMARY KEY, name TEXT NOT NULL, token TEXT NOT NULL UNIQUE,"
        " expires_at TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, revoked_at TEXT NOT NULL DEFAULT '',"
        " last_used_at TEXT NOT NULL DEFAULT '')");
    // Empty strings stand for "never" in the three time columns of this table: no expiry, not
    // revoked, not used.
    db.exec("INSERT INTO access_token VALUES ('token_legacyAAAAAAAAAAAAAAAA', 'old', '" + old_token +
            "', '', '2025-01-01T00:00:00Z', '', '')");
  }
  Sidecar s({.frame = kNoRpcFrame, .env = {{"TARVIK_ACCESS_TOKEN_DATABASE_FILE", db_path.string()}}});
  ASSERT_TRUE(s.healthy());
  // The conversion must not lock out existing clients: the old token still works and keeps its id.
  const auto r = http_request(s.port(), "GET", "/v1/access-tokens/verify",
                              {{"Origin", "https://example.com"}, {"Authorization", "Bearer " + old_token}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["clientId"], "token_legacyAAAAAAAAAAAAAAAA");
  std::ifstream f(db_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // SQLite can leave the bytes of deleted or replaced rows in free pages, so a query would not be
  // enough to show that the text is gone.
  EXPECT_EQ(bytes.find(old_token), std::string::npos);
}

TEST(SidecarTokenStore, UnusableDatabaseStopsTheStart) {
  tw::testing::TempDir dir;
  // 4096 letters do not begin with SQLite's file header, so opening them as a database has to
  // fail. The service must stop instead of starting without a token store.
  tw::testing::write_file(dir / "not-a-db.sqlite3", std::string(4096, 'z'));
  Sidecar s({.frame = kNoRpcFrame,
             .env = {{"TARVIK_ACCESS_TOKEN_DATABASE_FILE", (dir / "not-a-db.sqlite3").string()}},
             .wait_healthy = false});
  const auto st = s.wait_exit(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
}

// ---------------------------------------------------------------- token requests over the private RPC

class SidecarTokenRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake desktop comes first, so that its socket path can go into the frame the service
    // starts with.
    desktop_ = std::make_unique<FakeDesktop>(dir_ / "rpc.sock");
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = Sidecar::frame(nullptr, {{"socketPath", desktop_->path()}, {"secret", kSecret}})});
    ASSERT_TRUE(sidecar_->healthy());
  }
  // Sends neither an origin nor a token, as this route is how a client without a token gets one.
  // The fixed request id can be looked for on the desktop's side.
  HttpReply ask(const std::string& body = R"({"name":" 浏览器插件 ","expiresAt":null})") {
    return http_request(sidecar_->port(), "POST", "/v1/access-tokens/request", {{"X-Request-ID", "ask-1"}}, body);
  }
  // Members are destroyed in reverse order: first the service, then the desktop it talks to, and
  // last the directory that holds the socket.
  tw::testing::TempDir dir_;
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Sidecar> sidecar_;
};

TEST_F(SidecarTokenRequest, ApprovalCreatesATokenThatWorks) {
  // The additional key in the result must be ignored. The frame around the result is stricter, as
  // the "extra_key" row further down shows.
  desktop_->set_handler([](const Json&) { return FakeDesktop::ok({{"approved", true}, {"message", nullptr}, {"extra", 1}}); });
  const auto r = ask();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["status"], "approved");
  EXPECT_TRUE(j["expiresAt"].is_null());
  const auto reqs = desktop_->requests();
  // One approval must lead to exactly one question on the desktop.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["secret"], kSecret);
  EXPECT_EQ(reqs[0]["method"], "requestAccessTokenApproval");
  EXPECT_EQ(reqs[0]["requestId"], "ask-1");
  // Compares the whole object, so a missing or additional parameter fails too. The name arrives
  // already trimmed, as the user is to see it.
  EXPECT_EQ(reqs[0]["params"], (Json{{"requestId", "ask-1"}, {"name", "浏览器插件"}, {"expiresAt", nullptr}}));
  // Uses the token that was handed out, so the approval is shown to have stored it and not merely
  // returned a text.
  const auto v = http_request(sidecar_->port(), "GET", "/v1/access-tokens/verify",
                              {{"Origin", "https://example.com"}, {"Authorization", "Bearer " + j["accessToken"].get<std::string>()}});
  EXPECT_EQ(v.status, 200);
}

TEST_F(SidecarTokenRequest, RejectionCreatesNothing) {
  desktop_->set_handler([](const Json&) { return FakeDesktop::ok({{"approved", false}}); });
  const auto r = ask();
  EXPECT_EQ(r.status, 200);
  // A refusal by the user is a normal answer with status 200, and the two unused fields are
  // present as null.
  EXPECT_EQ(r.json(), (Json{{"status", "rejected"}, {"accessToken", nullptr}, {"expiresAt", nullptr}}));
  EXPECT_EQ(http_request(sidecar_->port(), "GET", "/v1/access-tokens", kWebView).json(), Json::array());
}

TEST_F(SidecarTokenRequest, DesktopAnswersMapOntoStatuses) {
  struct Row {
    const char* name;
    FakeDesktop::Reply reply;
    int status;
    std::string code;
    std::string message;
    bool retryable;
  };
  // Errors meant for the caller keep their code and text, with a status that fits: 409, 503 or
  // 404. A rejected secret, a closed connection and a frame with an unknown key become the same
  // 502, which keeps the inner cause from the caller. A result of the wrong type is a 500. The
  // last row sends 1800 letters and expects 500. Rows with an empty message leave the text
  // unchecked.
  const std::vector<Row> rows = {
      {"pending", FakeDesktop::error("ACCESS_TOKEN_APPROVAL_FAILED", "App 授权确认失败。"), 409,
       "ACCESS_TOKEN_APPROVAL_FAILED", "App 授权确认失败。", false},
      {"busy", FakeDesktop::error("RPC_BUSY", "私有 RPC 当前请求过多，请稍后重试"), 503, "RPC_BUSY",
       "私有 RPC 当前请求过多，请稍后重试", true},
      {"unauthorized", FakeDesktop::error("RPC_UNAUTHORIZED", "x"), 502, "PRIVATE_SERVICE_PROTOCOL_ERROR",
       "桌面业务服务返回无效响应。", false},
      {"closed", FakeDesktop::of(FakeDesktop::Reply::Kind::close), 502, "PRIVATE_SERVICE_PROTOCOL_ERROR", "", false},
      {"extra_key", FakeDesktop::of(FakeDesktop::Reply::Kind::frame, R"({"ok":true,"result":{},"more":1})"), 502,
       "PRIVATE_SERVICE_PROTOCOL_ERROR", "", false},
      {"misfit_result", FakeDesktop::ok({{"approved", "yes"}}), 500, "INTERNAL_ERROR", "服务内部错误。", false},
      {"long_message", FakeDesktop::error("TASK_NOT_FOUND", std::string(600 * 3, 'x')), 404, "TASK_NOT_FOUND",
       std::string(500, 'x'), false},
  };
  for (const auto& row : rows) {
    // The handler refers to `row`, which lives for this round; it is replaced before the next
    // request is made.
    desktop_->set_handler([&](const Json&) { return row.reply; });
    const auto r = ask();
    expect_error(r, row.status, row.code, row.message);
    EXPECT_EQ(r.json()["error"]["retryable"], row.retryable) << row.name;
  }
  // Comes from the "closed" row, where the desktop ends the connection before a reply header has
  // arrived. The caller sees a general 502; the log holds the stage.
  EXPECT_TRUE(has_log(*sidecar_, "private_rpc_protocol_error", [](const Json& l) {
    return l["context"]["stage"] == "response_header_truncated" && l["context"]["method"] == "requestAccessTokenApproval";
  }));
  // Neither the secret nor the desktop's message reaches the log.
  std::ifstream f(sidecar_->log_file());
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  // Ten letters are enough to find any part of the long message, even a shortened one.
  EXPECT_EQ(log.find("xxxxxxxxxx"), std::string::npos);
}

TEST_F(SidecarTokenRequest, ApprovedRequestWithBadExpiryFailsOnlyAtCreation) {
  desktop_->set_handler([](const Json&) { return FakeDesktop::ok({{"approved", true}}); });
  const auto r = ask(R"({"name":"x","expiresAt":"2000-01-01T00:00:00Z"})");
  expect_error(r, 422, "VALIDATION_ERROR");
  // The desktop was asked although the expiry is long past: the time is checked when the token is
  // created, after the approval. The service answers 422 then, and the approval leads to no token.
  EXPECT_EQ(desktop_->requests().size(), 1u);
}

TEST(SidecarPrivateRpc, WithoutConfigurationOrDesktopTheRequestIs503) {
  Sidecar none({.frame = kNoRpcFrame});
  auto r = http_request(none.port(), "POST", "/v1/access-tokens/request", {}, R"({"name":"x"})");
  // Two causes share the code but not the text: here the frame set up no private RPC, below the
  // socket path is set but nothing listens there.
  expect_error(r, 503, "PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务尚未就绪。");
  EXPECT_EQ(r.json()["error"]["retryable"], true);
  tw::testing::TempDir dir;
  // A missing socket does not stop the start, unlike a malformed path; it shows when a request
  // needs the desktop.
  Sidecar gone({.frame = Sidecar::frame(nullptr, {{"socketPath", (dir / "missing.sock").string()}, {"secret", kSecret}})});
  r = http_request(gone.port(), "POST", "/v1/access-tokens/request", {}, R"({"name":"x"})");
  expect_error(r, 503, "PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务暂不可用。");
}

}  // namespace
}  // namespace tw::sidecar_service::testing
