/*
 * Checks the client of the desktop's private RPC from two sides. The pure functions that read a
 * reply, map a code or parse the bootstrap value are fed tables of inputs and expected outcomes.
 * The client itself runs against a fake desktop listening on a socket in a temporary folder: a
 * test installs the reply handler, starts a call through the fixture and then looks at both the
 * result and the requests the desktop recorded. Failures are checked by status and code, since
 * those are what the API passes on.
 */
#include "sidecar_service/app/private_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tw::sidecar_service::testing::FakeDesktop;

TEST(RpcReply, EnvelopeStages) {
  // The rows walk the checks from the outside in: JSON, envelope, success or error shape, the
  // error's fields, then its code. `ok` has to be a real boolean, so 1 fails the envelope, and one
  // extra top-level key spoils either shape.
  const std::vector<std::pair<std::string, std::string>> protocol = {
      {"not json", "response_json_invalid"},
      {"\"text\"", "response_envelope_invalid"},
      {R"({"ok":1,"result":{}})", "response_envelope_invalid"},
      {R"({"result":{}})", "response_envelope_invalid"},
      {R"({"ok":true})", "response_success_envelope_invalid"},
      {R"({"ok":true,"result":1,"x":2})", "response_success_envelope_invalid"},
      {R"({"ok":false,"error":"e"})", "response_error_envelope_invalid"},
      {R"({"ok":false,"error":{},"x":1})", "response_error_envelope_invalid"},
      {R"({"ok":false,"error":{"code":1,"message":"m"}})", "response_error_fields_invalid"},
      {R"({"ok":false,"error":{"code":"X"}})", "response_error_fields_invalid"},
      {R"({"ok":false,"error":{"code":"RPC_UNAUTHORIZED","message":"m"}})", "response_internal_error"},
      {R"({"ok":false,"error":{"code":"RPC_INVALID_PARAMS","message":"m"}})", "response_internal_error"},
  };
  for (const auto& [body, stage] : protocol) {
    const auto r = read_rpc_reply(body);
    EXPECT_EQ(r.kind, RpcReply::Kind::protocol_error) << body;
    EXPECT_EQ(r.stage, stage) << body;
  }
  auto ok = read_rpc_reply(R"({"ok":true,"result":[1,2]})");
  EXPECT_EQ(ok.kind, RpcReply::Kind::success);
  EXPECT_EQ(ok.result, Json::array({1, 2}));
  // Unlike an extra key beside `error`, an extra key inside it (`detail`) is tolerated. RPC_BUSY
  // also stays a business error, while the two RPC_ codes in the table above count as protocol
  // errors.
  auto busy = read_rpc_reply(R"({"ok":false,"error":{"code":"RPC_BUSY","message":"忙","detail":1}})");
  EXPECT_EQ(busy.kind, RpcReply::Kind::business_error);
  EXPECT_EQ(busy.code, "RPC_BUSY");
  const std::string long_code(200, 'C');
  auto cut = read_rpc_reply(Json{{"ok", false}, {"error", {{"code", long_code}, {"message", std::string(600, 'm')}}}}.dump());
  EXPECT_EQ(cut.code.size(), 128u);
  EXPECT_EQ(cut.message.size(), 500u);
}

TEST(RpcReply, DesktopCodesMapOntoStatuses) {
  // Word endings alone do not decide the status: three codes ending in _FAILED give 400, 500 and
  // 409. The last row is a code the mapping does not know, which falls back to 409.
  const std::vector<std::pair<std::string, int>> rows = {
      {"TASK_TITLE_TOO_LONG", 400},         {"MY_APP_CREATE_FAILED", 400},       {"INVALID_THREAD_ID", 400},
      {"TASK_PROMPT_REQUIRED", 400},        {"TASK_NOT_FOUND", 404},              {"CODEX_THREAD_NOT_FOUND", 404},
      {"RPC_BUSY", 503},                    {"CODEX_DESKTOP_NOT_CONNECTED", 503}, {"CODEX_UNAVAILABLE", 503},
      {"CODEX_CONNECTION_STATE_FAILED", 500}, {"TASK_PROJECT_CAPACITY_INVALID", 500},
      {"TASK_WORKSPACE_RESPONSE_TOO_LARGE", 500}, {"TASK_QUEUE_FAILED", 409},    {"CODEX_SEND_UNCERTAIN", 409},
      {"ACCESS_TOKEN_APPROVAL_FAILED", 409}, {"SOMETHING_NEW", 409},
  };
  for (const auto& [code, status] : rows) EXPECT_EQ(status_for_desktop_code(code), status) << code;
}

TEST(RpcConfig, BootstrapValueRules) {
  const std::string secret(64, 's');
  // The arrow steps through the Result, so this asks the optional inside: null parses successfully
  // and holds no config.
  EXPECT_FALSE(parse_private_rpc_config(nullptr)->has_value());
  EXPECT_TRUE(parse_private_rpc_config({{"socketPath", "/run/x.sock"}, {"secret", secret}})->has_value());
  // A missing secret is a structure error, but a secret of the wrong type is reported as a bad
  // secret. The explicit length 4 keeps the byte after the embedded NUL; a plain literal would end
  // at "/a".
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json::array(), "sidecar bootstrap privateRpc 字段结构无效"},
      {{{"socketPath", "/x"}}, "sidecar bootstrap privateRpc 字段结构无效"},
      {{{"socketPath", "rel.sock"}, {"secret", secret}}, "sidecar bootstrap privateRpc socketPath 无效"},
      {{{"socketPath", "/" + std::string(1024, 'p')}, {"secret", secret}}, "sidecar bootstrap privateRpc socketPath 无效"},
      {{{"socketPath", std::string("/a\0b", 4)}, {"secret", secret}}, "sidecar bootstrap privateRpc socketPath 无效"},
      {{{"socketPath", "/x"}, {"secret", std::string(31, 's')}}, "sidecar bootstrap privateRpc secret 无效"},
      {{{"socketPath", "/x"}, {"secret", std::string(513, 's')}}, "sidecar bootstrap privateRpc secret 无效"},
      {{{"socketPath", "/x"}, {"secret", 5}}, "sidecar bootstrap privateRpc secret 无效"},
  };
  for (const auto& [v, text] : rows) {
    auto r = parse_private_rpc_config(v);
    ASSERT_FALSE(r.has_value()) << v.dump();
    EXPECT_EQ(r.error().text, text);
  }
}

class RpcClient : public ::testing::Test {
 protected:
  ApiResult<Json> call(const PrivateRpcClient& c, OrderedJson params = OrderedJson::object()) {
    // The coroutine is spawned before run(), which would otherwise return at once for lack of
    // work. restart() clears the stopped state left by an earlier call, so one test can call
    // twice. When run() returns the future is ready, and get() does not block.
    auto f = asio::co_spawn(io_, c.call("loadWorkspaceData", "req-1", std::move(params)), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }
  PrivateRpcConfig config() const { return {desktop_.path(), std::string(64, 'k')}; }
  asio::io_context io_;
  tw::testing::TempDir dir_;
  // Declared after `dir_`, so the folder exists before the socket is made and is removed only
  // after the desktop is gone.
  FakeDesktop desktop_{dir_ / "d.sock"};
};

TEST_F(RpcClient, VerifySecretIsExact) {
  PrivateRpcClient c(config());
  EXPECT_TRUE(c.verify_secret(std::string(64, 'k')));
  // Same length and different only in the last character, so a comparison that stops early would
  // be caught.
  EXPECT_FALSE(c.verify_secret(std::string(63, 'k') + "j"));
  EXPECT_FALSE(c.verify_secret(""));
  PrivateRpcClient none(std::nullopt);
  EXPECT_FALSE(none.verify_secret(std::string(64, 'k')));
}

TEST_F(RpcClient, SendsOneCompactRequestAndReturnsTheResult) {
  desktop_.set_handler([](const Json&) { return FakeDesktop::ok({{"projects", Json::array()}}); });
  PrivateRpcClient c(config());
  auto r = call(c, OrderedJson{{"projectId", "p-1"}, {"名字", "值"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["projects"], Json::array());
  const auto reqs = desktop_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "loadWorkspaceData");
  EXPECT_EQ(reqs[0]["requestId"], "req-1");
  EXPECT_EQ(reqs[0]["params"]["名字"], "值");
}

TEST_F(RpcClient, OversizeReplyIsRefusedWithoutReadingIt) {
  // Read high byte first this is 0x00800001, or 8388609: one more than
  // kPrivateRpcResponseMaxBytes.
  std::string header = {static_cast<char>(0x00), static_cast<char>(0x80), static_cast<char>(0x00), static_cast<char>(0x01)};
  desktop_.set_handler([&](const Json&) { return FakeDesktop::Reply{FakeDesktop::Reply::Kind::raw, header}; });
  PrivateRpcClient c(config());
  auto r = call(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 502);
  EXPECT_EQ(r.error().code, "PRIVATE_SERVICE_PROTOCOL_ERROR");
  // A body shorter than declared.
  header = std::string{0, 0, 0, 10} + "{}";
  // The prefix promises 10 bytes and 2 follow. The handler holds `header` by reference, so it
  // sends the new bytes without being set again.
  r = call(c);
  EXPECT_EQ(r.error().code, "PRIVATE_SERVICE_PROTOCOL_ERROR");
}

TEST_F(RpcClient, DesktopThatNeverAnswersHitsTheDeadline) {
  desktop_.set_handler([](const Json&) { return FakeDesktop::Reply{FakeDesktop::Reply::Kind::hang, ""}; });
  PrivateRpcClient c(config(), 300ms);
  // Taken before the call starts, so the measured time cannot come out shorter than the client's
  // own wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(r.error().status, 504);
  EXPECT_EQ(r.error().code, "PRIVATE_SERVICE_TIMEOUT");
  EXPECT_EQ(r.error().message, "桌面业务服务响应超时。");
}

TEST_F(RpcClient, RequestOverTheForwardLimitIsNotSent) {
  PrivateRpcClient c(config());
  // The value alone is exactly kPrivateRpcRequestMaxBytes long; the JSON around it takes the
  // request over the limit.
  auto r = call(c, OrderedJson{{"zipDataUrl", std::string(12582912, 'z')}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 413);
  EXPECT_EQ(r.error().code, "PRIVATE_REQUEST_TOO_LARGE");
  EXPECT_EQ(r.error().message, "业务请求超过内部转发限制。");
  EXPECT_TRUE(desktop_.requests().empty());
}

}  // namespace
}  // namespace tw::sidecar_service
