#include "sidecar_service/app/private_bridge.hpp"

#include <array>

#include "common/framed_socket.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace {

ApiError protocol_error() { return {502, "PRIVATE_SERVICE_PROTOCOL_ERROR", "桌面业务服务返回无效响应。"}; }

void log_protocol_error(std::string_view stage, std::string_view method, std::string_view request_id,
                        std::int64_t declared, std::int64_t received) {
  OrderedJson ctx;
  ctx["stage"] = std::string(stage);
  ctx["method"] = std::string(method);
  ctx["requestId"] = std::string(request_id);
  ctx["declaredResponseBytes"] = declared;
  ctx["receivedResponseBytes"] = received;
  log_event(LogLevel::warning, "tarvik.private_rpc", "private_rpc_protocol_error", ctx);
}

}  // namespace

Result<std::optional<PrivateRpcConfig>> parse_private_rpc_config(const Json& value) {
  if (value.is_null()) return std::optional<PrivateRpcConfig>{};
  if (!value.is_object() || value.size() != 2 || !value.contains("socketPath") || !value.contains("secret")) {
    return fail("sidecar bootstrap privateRpc 字段结构无效");
  }
  const Json& path = value["socketPath"];
  if (!path.is_string()) return fail("sidecar bootstrap privateRpc socketPath 无效");
  const auto& p = path.get_ref<const std::string&>();
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos || p.size() > 1024) {
    return fail("sidecar bootstrap privateRpc socketPath 无效");
  }
  const Json& secret = value["secret"];
  if (!secret.is_string()) return fail("sidecar bootstrap privateRpc secret 无效");
  const auto n = tw::text::char_count(secret.get_ref<const std::string&>());
  if (n < 32 || n > 512) return fail("sidecar bootstrap privateRpc secret 无效");
  return std::optional<PrivateRpcConfig>(PrivateRpcConfig{p, secret.get<std::string>()});
}

Result<std::optional<PrivateRpcConfig>> take_private_rpc_config(Json& value) {
  auto r = parse_private_rpc_config(value);
  if (value.is_object() && value.contains("secret") && value["secret"].is_string()) {
    wipe(value["secret"].get_ref<std::string&>());
  }
  value = nullptr;
  return r;
}

RpcReply read_rpc_reply(std::string_view body) {
  RpcReply r;
  auto j = parse_json_bounded(body);
  if (!j) {
    r.stage = "response_json_invalid";
    return r;
  }
  if (!j->is_object()) {
    r.stage = "response_envelope_invalid";
    return r;
  }
  const auto ok = j->find("ok");
  if (ok == j->end() || !ok->is_boolean()) {
    r.stage = "response_envelope_invalid";
    return r;
  }
  if (ok->get<bool>()) {
    if (j->size() != 2 || !j->contains("result")) {
      r.stage = "response_success_envelope_invalid";
      return r;
    }
    r.kind = RpcReply::Kind::success;
    r.result = std::move((*j)["result"]);
    return r;
  }
  if (j->size() != 2 || !j->contains("error") || !(*j)["error"].is_object()) {
    r.stage = "response_error_envelope_invalid";
    return r;
  }
  const Json& err = (*j)["error"];
  const auto code = err.find("code");
  const auto message = err.find("message");
  if (code == err.end() || message == err.end() || !code->is_string() || !message->is_string()) {
    r.stage = "response_error_fields_invalid";
    return r;
  }
  const auto& c = code->get_ref<const std::string&>();
  if (c.rfind("RPC_", 0) == 0 && c != "RPC_BUSY") {
    r.stage = "response_internal_error";
    return r;
  }
  r.kind = RpcReply::Kind::business_error;
  r.code = std::string(tw::text::take_chars(c, 128));
  r.message = std::string(tw::text::take_chars(message->get_ref<const std::string&>(), 500));
  return r;
}

int status_for_desktop_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> k400 = {
      "TASK_TITLE_TOO_LONG", "MY_APP_CREATE_FAILED", "TASK_TITLE_REQUIRED",       "TASK_PROMPT_REQUIRED",
      "MY_APP_UPDATE_FAILED", "TASK_PROJECT_NAME_TOO_LONG", "TASK_PROMPT_TOO_LONG"};
  static constexpr std::array<std::string_view, 3> k503 = {"RPC_BUSY", "CODEX_DESKTOP_NOT_CONNECTED", "CODEX_UNAVAILABLE"};
  static constexpr std::array<std::string_view, 4> k500 = {"TASK_PROJECT_CAPACITY_INVALID", "CODEX_CONNECTION_STATE_FAILED",
                                                           "TASK_WORKSPACE_RESPONSE_TOO_LARGE",
                                                           "TASK_WORKSPACE_SERIALIZATION_FAILED"};
  auto in = [&](const auto& set) {
    for (auto c : set) {
      if (c == code) return true;
    }
    return false;
  };
  if (in(k400) || code.rfind("INVALID_", 0) == 0) return 400;
  if (code.size() >= 10 && code.substr(code.size() - 10) == "_NOT_FOUND") return 404;
  if (in(k503)) return 503;
  if (in(k500)) return 500;
  return 409;
}

PrivateRpcClient::PrivateRpcClient(std::optional<PrivateRpcConfig> config, std::chrono::steady_clock::duration deadline)
    : config_(std::move(config)), deadline_(deadline) {}

PrivateRpcClient::~PrivateRpcClient() {
  if (config_) wipe(config_->secret);
}

bool PrivateRpcClient::verify_secret(std::string_view secret) const {
  if (!config_) return false;
  return constant_time_equal(secret, config_->secret);
}

boost::asio::awaitable<ApiResult<Json>> PrivateRpcClient::call(std::string method, std::string request_id,
                                                               OrderedJson params) const {
  if (!config_) co_return api_fail(ApiError{503, "PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务尚未就绪。"});
  std::string request;
  {
    OrderedJson r;
    r["secret"] = config_->secret;
    r["method"] = method;
    r["requestId"] = request_id;
    r["params"] = std::move(params);
    request = dump_compact(r);
    wipe(r["secret"].get_ref<std::string&>());
  }
  if (request.size() > kPrivateRpcRequestMaxBytes) {
    wipe(request);
    co_return api_fail(ApiError{413, "PRIVATE_REQUEST_TOO_LARGE", "业务请求超过内部转发限制。"});
  }
  std::string path = config_->socket_path;
  auto ex = co_await framed::exchange(std::move(path), std::move(request), kPrivateRpcResponseMaxBytes, deadline_);
  switch (ex.outcome) {
    case framed::Outcome::ok:
      break;
    case framed::Outcome::timed_out:
      co_return api_fail(ApiError{504, "PRIVATE_SERVICE_TIMEOUT", "桌面业务服务响应超时。"});
    case framed::Outcome::connect_failed:
    case framed::Outcome::write_failed:
    case framed::Outcome::read_failed:
      co_return api_fail(ApiError{503, "PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务暂不可用。"});
    case framed::Outcome::header_truncated:
      log_protocol_error("response_header_truncated", method, request_id, ex.declared_bytes, ex.received_bytes);
      co_return api_fail(protocol_error());
    case framed::Outcome::size_exceeded:
      log_protocol_error("response_size_exceeded", method, request_id, ex.declared_bytes, 0);
      co_return api_fail(protocol_error());
    case framed::Outcome::body_truncated:
      log_protocol_error("response_body_truncated", method, request_id, ex.declared_bytes, ex.received_bytes);
      co_return api_fail(protocol_error());
  }
  RpcReply reply = read_rpc_reply(ex.body);
  switch (reply.kind) {
    case RpcReply::Kind::success:
      co_return std::move(reply.result);
    case RpcReply::Kind::business_error: {
      const int status = status_for_desktop_code(reply.code);
      co_return api_fail(ApiError{status, std::move(reply.code), std::move(reply.message)});
    }
    case RpcReply::Kind::protocol_error:
      break;
  }
  log_protocol_error(reply.stage, method, request_id, ex.declared_bytes, static_cast<std::int64_t>(ex.body.size()));
  co_return api_fail(protocol_error());
}

}  // namespace tw::sidecar_service
