// The connectivity probe: one minimal chat/completions request to an OpenAI-compatible endpoint,
// or the format check of a realtime provider's credential.

// g++ 12 reports a false mismatch between the coroutine frame's operator new and delete inside
// Asio's awaitable machinery; the frames are allocated and freed by the same Asio functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "common/async.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/tls_client.hpp"
#include "desktop/private_models/detail/model_url.hpp"
#include "desktop/private_models/private_models.hpp"

namespace tw::private_models {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPassed = "模型连通性测试通过";
constexpr std::string_view kRealtimePassed = "实时 ASR provider 配置格式验证通过；真实连通性会在录音时通过 WebSocket 验证。";

PrivateModelTestFailure failure(std::string_view code, std::string message, bool internal = false) {
  return PrivateModelTestFailure{std::string(code), std::move(message), internal};
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// RFC 9110's reason phrases for the statuses an endpoint may answer.
std::string_view reason_phrase(unsigned status) {
  static const std::map<unsigned, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view("Unknown Status") : it->second;
}

// ---- the HTTP(S) exchange --------------------------------------------------------------------

enum class SendFault { timeout, other };

struct Exchange {
  bool finished = false;
  std::optional<SendFault> fault;
  std::string fault_text;
  unsigned status = 0;
  std::string body;
  bool body_complete = false;
};

struct PostRequest {
  ProbeTarget target;
  std::string authorization;
  std::string body;
};

void set_fault(Exchange& x, const boost::system::error_code& ec) {
  x.fault = ec == beast::error::timeout ? SendFault::timeout : SendFault::other;
  x.fault_text = ec.message();
  x.finished = true;
}

template <class Stream>
asio::awaitable<void> exchange_over(Stream& stream, PostRequest request,
                                    SteadyClock::time_point deadline, std::size_t max_body, Exchange& x) {
  bhttp::request<bhttp::string_body> message;
  message.method(bhttp::verb::post);
  message.target(request.target.target);
  message.version(11);
  message.set(bhttp::field::host, request.target.host_header);
  message.set(bhttp::field::authorization, request.authorization);
  message.set(bhttp::field::content_type, "application/json");
  message.set(bhttp::field::accept, "application/json");
  message.set(bhttp::field::connection, "close");
  message.body() = std::move(request.body);
  message.prepare_payload();

  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, message, use_nothrow);
  (void)wn;
  if (wec) co_return set_fault(x, wec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(static_cast<std::uint64_t>(max_body));
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow);
  (void)hn;
  if (hec) co_return set_fault(x, hec);
  x.status = parser.get().result_int();
  if (!parser.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
    (void)bn;
    // A body that breaks off or overflows is no JSON; only a timeout counts as the deadline.
    if (bec == beast::error::timeout) co_return set_fault(x, bec);
    if (bec) {
      x.finished = true;
      co_return;
    }
  }
  x.body = std::move(parser.get().body());
  x.body_complete = true;
  x.finished = true;
}

asio::awaitable<void> run_exchange(PostRequest request, std::shared_ptr<ssl::context> tls,
                                   SteadyClock::time_point connect_deadline, SteadyClock::time_point deadline,
                                   std::size_t max_body, std::shared_ptr<Exchange> x) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host = request.target.origin.host;
  const std::string port = std::to_string(request.target.origin.port);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use_nothrow);
  if (rec) co_return set_fault(*x, rec);

  beast::tcp_stream tcp_layer(ex);
  tcp_layer.expires_at(std::min(connect_deadline, deadline));
  auto [cec, ep] = co_await tcp_layer.async_connect(results, use_nothrow);
  (void)ep;
  if (cec) co_return set_fault(*x, cec);

  if (!tls) {
    co_await exchange_over(tcp_layer, std::move(request), deadline, max_body, *x);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_layer), *tls);
  if (!tw::tls::prepare_client_stream(stream, host)) {
    x->fault = SendFault::other;
    x->fault_text = "TLS SNI 设置失败";
    x->finished = true;
    co_return;
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
  if (hec) co_return set_fault(*x, hec);
  co_await exchange_over(stream, std::move(request), deadline, max_body, *x);
}

TestOutcome check_realtime_credential(const std::string& provider, const std::string& key) {
  constexpr std::string_view kCode = "MODEL_REALTIME_CREDENTIAL_INVALID";
  const std::string credential = trimmed(key);
  if (credential.empty()) return unexpected(failure(kCode, "实时 ASR 凭证不能为空。"));
  if (provider == kAliyunRealtimeAsr) return std::string(kRealtimePassed);
  auto fields = realtime_credential_fields(credential);
  if (!fields) return unexpected(failure(kCode, fields.error().text));
  std::vector<std::string_view> required;
  if (provider == kIflytekRealtimeAsr) {
    required = {"appid", "apikey"};
  } else if (provider == kTencentRealtimeAsr) {
    required = {"appid", "secretid", "secretkey"};
  } else {
    return unexpected(failure(kCode, "未知实时 ASR provider。"));
  }
  for (auto name : required) {
    if (!fields->contains(std::string(name))) {
      return unexpected(failure(kCode, "实时 ASR 凭证缺少 " + std::string(name) + " 字段。"));
    }
  }
  return std::string(kRealtimePassed);
}

}  // namespace

std::string normalize_credential_key(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (c != ' ' && c != '-' && c != '_') kept.push_back(c);
  }
  return text::to_lower(kept);
}

Result<std::map<std::string, std::string>> realtime_credential_fields(std::string_view credential) {
  std::map<std::string, std::string> fields;
  if (!credential.empty() && credential.front() == '{') {
    auto parsed = parse_json(credential);
    if (!parsed) return fail("实时 ASR 凭证 JSON 格式无效。");
    if (!parsed->is_object()) return fail("实时 ASR 凭证必须是 JSON 对象。");
    // Members come in ascending byte order of their names, so of two spellings of one key the one
    // that sorts later wins.
    for (const auto& [name, value] : parsed->items()) {
      if (!value.is_string()) continue;
      std::string v = trimmed(value.get_ref<const std::string&>());
      if (v.empty()) continue;
      std::string key = normalize_credential_key(text::trim(name));
      if (key.empty()) continue;
      fields[std::move(key)] = std::move(v);
    }
    return fields;
  }
  std::size_t start = 0;
  while (start <= credential.size()) {
    std::size_t end = credential.find_first_of("\n,;", start);
    if (end == std::string_view::npos) end = credential.size();
    const std::string_view piece = credential.substr(start, end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = normalize_credential_key(text::trim(piece.substr(0, eq)));
      std::string value = trimmed(piece.substr(eq + 1));
      if (!key.empty() && !value.empty()) fields[std::move(key)] = std::move(value);
    }
    start = end + 1;
  }
  if (fields.empty()) return fail("实时 ASR 凭证格式无效，请使用 JSON 或 key=value 多字段格式。");
  return fields;
}

std::string probe_wav() {
  std::string wav = "RIFF";
  put_le(wav, 38, 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);
  put_le(wav, 1, 2);
  put_le(wav, 8000, 4);
  put_le(wav, 16000, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, 2, 4);
  put_le(wav, 0, 2);
  return wav;
}

std::string build_text_probe_body(const std::string& model_name) {
  Json body = {{"max_completion_tokens", 1},
               {"messages", Json::array({Json{{"content", "ping"}, {"role", "user"}}})},
               {"model", model_name}};
  return dump_json(body);
}

std::string build_asr_probe_body(const std::string& model_name) {
  Json audio = {{"data", "data:audio/wav;base64," + crypto::base64_encode(probe_wav())}};
  Json part = {{"input_audio", audio}, {"type", "input_audio"}};
  Json body = {{"messages", Json::array({Json{{"content", Json::array({part})}, {"role", "user"}}})},
               {"model", model_name}};
  return dump_json(body);
}

TestOutcome PrivateModels::test(const SavePrivateModelRequest& request) const {
  if (auto v = validate_request(request); !v) return unexpected(failure("MODEL_CONFIG_INVALID", v.error().text));

  std::string key;
  if (request.api_key && !text::is_blank(*request.api_key)) {
    key = trimmed(*request.api_key);
  } else if (request.id) {
    auto records = read_metadata();
    if (!records) return unexpected(failure("MODEL_CREDENTIAL_UNAVAILABLE", records.error().text, true));
    const PrivateModelRecord* record = nullptr;
    for (const auto& r : *records) {
      if (r.id == *request.id) {
        record = &r;
        break;
      }
    }
    if (record != nullptr) {
      auto stored = stored_key(record->id);
      if (!stored) return unexpected(failure("MODEL_CREDENTIAL_UNAVAILABLE", stored.error().text, true));
      key = trimmed(*stored);
    }
    if (key.empty()) return unexpected(failure("MODEL_API_KEY_REQUIRED", "请先填写 API Key。", true));
    // The stored key was given for the stored address; another scheme, host or port must be
    // given its key by the user, and nothing is sent.
    if (url_origin(record->base_url) != url_origin(request.base_url)) {
      return unexpected(failure("MODEL_API_KEY_REQUIRED", "请先填写 API Key。"));
    }
  } else {
    return unexpected(failure("MODEL_API_KEY_REQUIRED", "测试未保存模型时必须提供 API Key"));
  }

  const std::string provider = trimmed(request.provider);
  if (provider != kOpenAiCompatible) return check_realtime_credential(provider, key);

  auto target = probe_target(request.base_url, "/chat/completions");
  if (!target) return unexpected(failure("MODEL_TEST_CLIENT_UNAVAILABLE", "创建模型测试客户端失败：地址无效", true));

  std::shared_ptr<ssl::context> tls;
  if (target->origin.scheme == "https") {
    try {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      tw::tls::set_client_options(*tls);
      tw::tls::load_client_trust(*tls, probe_.ca_file);
    } catch (const std::exception& e) {
      return unexpected(failure("MODEL_TEST_CLIENT_UNAVAILABLE", std::string("创建模型测试客户端失败：") + e.what(), true));
    }
  }

  PostRequest post;
  post.target = *target;
  post.authorization = "Bearer " + key;
  post.body = request.capability == PrivateModelCapability::asr ? build_asr_probe_body(request.model_name)
                                                                : build_text_probe_body(request.model_name);
  auto x = std::make_shared<Exchange>();
  const auto start = SteadyClock::now();
  const auto deadline = start + probe_.total_timeout;
  try {
    asio::io_context ioc;
    asio::co_spawn(ioc, run_exchange(std::move(post), tls, start + probe_.connect_timeout, deadline, probe_.max_body, x),
                   [](std::exception_ptr) {});
    ioc.run_until(deadline + std::chrono::milliseconds(200));
    ioc.stop();
  } catch (const std::exception& e) {
    if (!x->finished) {
      x->fault = SendFault::other;
      x->fault_text = e.what();
      x->finished = true;
    }
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (!x->finished || (x->fault && *x->fault == SendFault::timeout)) {
    return unexpected(failure("MODEL_UPSTREAM_TIMEOUT", "模型连通性测试失败：上游请求超过 15 秒"));
  }
  if (x->fault) return unexpected(failure("MODEL_CONNECTION_FAILED", "模型连通性测试失败：" + x->fault_text));

  if (x->status < 200 || x->status > 299) {
    std::string message = "模型连通性测试失败：上游返回 HTTP " + std::to_string(x->status) + " " +
                          std::string(reason_phrase(x->status));
    std::string_view code = "MODEL_UPSTREAM_HTTP_ERROR";
    if (x->status == 401 || x->status == 403) code = "MODEL_UPSTREAM_AUTH_FAILED";
    if (x->status == 429) code = "MODEL_UPSTREAM_RATE_LIMITED";
    if (x->status >= 500 && x->status <= 599) code = "MODEL_UPSTREAM_UNAVAILABLE";
    return unexpected(failure(code, std::move(message)));
  }
  Result<Json> json = fail("incomplete body");
  if (x->body_complete) json = parse_json(x->body);
  if (!json) return unexpected(failure("MODEL_UPSTREAM_RESPONSE_INVALID", "模型连通性测试失败：上游成功响应不是合法 JSON"));
  const Json* at = nullptr;
  try {
    const Json::json_pointer pointer("/choices/0/message/content");
    if (json->contains(pointer)) at = &json->at(pointer);
  } catch (const std::exception&) {
    at = nullptr;
  }
  if (at == nullptr) {
    return unexpected(failure("MODEL_UPSTREAM_CONTRACT_INVALID", "模型连通性测试失败：上游响应不符合对应能力协议"));
  }
  return std::string(kPassed);
}

}  // namespace tw::private_models
