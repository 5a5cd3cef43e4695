/*
 * Runs commands against a page of a local desktop application over a DevTools WebSocket. connect
 * checks the page's address and opens the socket; request sends one command and reads until the
 * answer with the same id arrives; evaluate and clear_composer are built on request. Calls are
 * synchronous and share one connection, so each needs an id that no earlier, possibly late, answer
 * can carry. The caller's `uncertain` flag passes through every layer and decides which kind of
 * failure comes back.
 */
#include "desktop/codex_cdp/detail/cdp_session.hpp"

#include "common/websocket_client.hpp"
#include "desktop/codex_cdp/detail/devtools_url.hpp"
#include "desktop/codex_cdp/detail/page_scripts.hpp"
#include "desktop/codex_cdp/detail/request_ids.hpp"

namespace tw::codex_cdp {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
// Protocol answers can nest deeply (DOM trees, values returned by scripts).
constexpr std::size_t kResponseDepthLimit = 1024;

// Accepts an unsigned or a non-negative signed integer. The sign is tested before the cast, as -1
// would otherwise become the largest unsigned value. Events carry no id and never match.
bool id_matches(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == id;
  }
  return false;  // fractions and other types are someone else's message
}

}  // namespace

CdpSession::CdpSession(std::unique_ptr<ws::BlockingClient> client, CdpSessionSettings settings)
    : client_(std::move(client)), settings_(settings) {}
CdpSession::CdpSession(CdpSession&&) noexcept = default;
CdpSession& CdpSession::operator=(CdpSession&&) noexcept = default;
CdpSession::~CdpSession() = default;

// The address is checked before any socket is opened, and the failures here are pre-submission
// ones, since no command has been sent yet.
CdpResult<CdpSession> CdpSession::connect(std::string_view url, const CdpSessionSettings& settings) {
  auto checked = check_devtools_url(url, DevtoolsTargetKind::page, settings.port);
  if (!checked.address) {
    if (checked.problem == DevtoolsUrlProblem::invalid) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_TARGET_INVALID", "Codex Desktop 主页面地址无效。"));
    }
    return cdp_fail(pre_submission_failure("CODEX_CDP_TARGET_INVALID", "Codex Desktop 主页面地址不可信。"));
  }
  ws::ConnectOptions options;
  // Always the IPv4 loopback address, also when the address names the local host name.
  options.address = std::string(kLoopback);
  options.port = settings.port;
  // The Host header keeps the name used in the address, such as localhost, while the connection
  // itself goes to the loopback address set above.
  options.host_header = checked.address->host + ":" + std::to_string(checked.address->port);
  options.target = checked.address->target;
  options.headers.push_back(
      http::Header{"Origin", "http://" + std::string(kLoopback) + ":" + std::to_string(settings.port)});
  options.connect_timeout = std::chrono::milliseconds(5000);
  options.io_limit = settings.io_limit;
  auto client = ws::BlockingClient::connect(options);
  if (!client) {
    if (client.error().kind == ws::ErrorKind::connect) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_CONNECT_FAILED", "无法连接 Codex Desktop 主页面。"));
    }
    return cdp_fail(pre_submission_failure("CODEX_CDP_CONNECT_FAILED", "Codex Desktop 主页面拒绝连接。"));
  }
  return CdpSession(std::make_unique<ws::BlockingClient>(std::move(*client)), settings);
}

// Returns the whole answer, not just its result. Only a failed send or read marks the connection
// lost; an error answer, unreadable JSON or an exhausted message limit does not.
CdpResult<Json> CdpSession::request(std::uint64_t id, std::string_view method, const Json& params,
                                    bool uncertain) {
  Json command = Json::object();
  command["id"] = id;
  command["method"] = std::string(method);
  command["params"] = params.is_null() ? Json::object() : params;
  auto sent = client_->send_text(dump_json(command));
  if (!sent) {
    connection_lost_ = true;
    return cdp_fail(protocol_failure_at(uncertain, "request send failed"));
  }

  // Each message read counts, including events and non-text frames. With a limit of 3, three
  // events ahead of the answer end the call with "response id not received".
  for (std::size_t examined = 0; examined < settings_.max_messages_per_call; ++examined) {
    auto message = client_->read();
    if (!message) {
      // A read limit that expired leaves the stream part-way through a frame, as unusable as a
      // closed one.
      connection_lost_ = true;
      return cdp_fail(protocol_failure_at(uncertain, "request read failed"));
    }
    if (message->kind != ws::MessageKind::text) continue;
    auto parsed = parse_json(message->data, JsonLimits{kResponseDepthLimit, false});
    if (!parsed) return cdp_fail(protocol_failure_at(uncertain, "response json invalid"));
    if (!id_matches(*parsed, id)) continue;
    if (parsed->contains("error")) return cdp_fail(protocol_failure_at(uncertain, "response contains error"));
    return std::move(*parsed);
  }
  return cdp_fail(protocol_failure_at(uncertain, "response id not received"));
}

// Promises are awaited and the result comes back by value, so the caller gets plain JSON. A script
// that yields undefined has no value member and fails, whereas null is a value and is returned.
CdpResult<Json> CdpSession::evaluate(std::uint64_t id, std::string_view expression, bool uncertain) {
  Json params = {{"expression", std::string(expression)},
                 {"awaitPromise", true},
                 {"returnByValue", true},
                 {"userGesture", true}};
  auto response = request(id, "Runtime.evaluate", params, uncertain);
  if (!response) return cdp_fail(std::move(response.error()));
  // The outer result belongs to the protocol answer, the inner one to the evaluated object.
  static const Json::json_pointer kValue("/result/result/value");
  static const Json::json_pointer kException("/result/exceptionDetails");
  // Chromium answers a thrown Error (or rejected promise) with its by-value form, `{}`, beside the
  // exception details: a script that throws has no value, whatever was serialised for it.
  if (!response->contains(kValue) || response->contains(kException)) {
    return cdp_fail(protocol_failure_at(uncertain, "evaluate value missing"));
  }
  return (*response)[kValue];
}

// Selects the content and deletes it with four key events, then asks the page whether the composer
// is empty. Every step reports failure as uncertain.
CdpStatus CdpSession::clear_composer() {
  const Json select_down = {{"type", "keyDown"}, {"key", "a"}, {"code", "KeyA"}, {"modifiers", 4}};
  const Json select_up = {{"type", "keyUp"}, {"key", "a"}, {"code", "KeyA"}, {"modifiers", 4}};
  const Json back_down = {{"type", "keyDown"}, {"key", "Backspace"}, {"code", "Backspace"},
                          {"windowsVirtualKeyCode", 8}, {"nativeVirtualKeyCode", 51}};
  const Json back_up = {{"type", "keyUp"}, {"key", "Backspace"}, {"code", "Backspace"},
                        {"windowsVirtualKeyCode", 8}, {"nativeVirtualKeyCode", 51}};
  const std::pair<RequestIdRange, const Json*> events[] = {{kRequestIds.clear_select_down, &select_down},
                                                           {kRequestIds.clear_select_up, &select_up},
                                                           {kRequestIds.clear_backspace_down, &back_down},
                                                           {kRequestIds.clear_backspace_up, &back_up}};
  // Order matters: Backspace must come after the selection, and each event is answered before the
  // next is sent.
  for (const auto& [id, event] : events) {
    auto r = request(id.first, "Input.dispatchKeyEvent", *event, true);
    if (!r) return cdp_fail(std::move(r.error()));
  }
  // An answered key event shows only that it was dispatched, not that the editor reacted, so the
  // page itself is asked.
  auto verified = evaluate(kRequestIds.clear_verify.first, page_scripts::composer_cleared(), true);
  if (!verified) return cdp_fail(std::move(verified.error()));
  // Only a JSON true counts; the type test comes first because get<bool> throws on any other type.
  if (!(verified->is_boolean() && verified->get<bool>())) {
    return cdp_fail(protocol_failure_at(true, "composer clear verification failed"));
  }
  return {};
}

}  // namespace tw::codex_cdp
