#include "sidecar_service/app/service.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <memory>
#include <thread>
#include <typeinfo>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/async.hpp"
#include "common/percent.hpp"
#include "sidecar_service/app/blocking.hpp"
#include "sidecar_service/app/direct_answer.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using tw::use_nothrow;

// ---------------------------------------------------------------- start and stop steps

std::string_view start_failure_name(StartFailure f) {
  switch (f) {
    case StartFailure::logging_config_failed: return "logging_config_failed";
    case StartFailure::access_token_store_failed: return "access_token_store_failed";
    case StartFailure::quota_store_failed: return "quota_store_failed";
    case StartFailure::private_rpc_config_invalid: return "private_rpc_config_invalid";
    case StartFailure::bind_failed: return "bind_failed";
    case StartFailure::upstream_client_failed: return "upstream_client_failed";
  }
  return "server_failed";
}

tw::expected<std::unique_ptr<ServiceState>, StartFailure> start_service(asio::any_io_executor loop, ServiceConfig& config,
                                                                        const Clock& clock) {
  using Failed = tw::unexpected<StartFailure>;
  auto s = std::make_unique<ServiceState>();
  const auto& settings = config.settings;
  s->settings = settings;
  if (!configure_logging(config.log)) return Failed(StartFailure::logging_config_failed);
  // SQLite transactions and the reading and writing of large bodies and forwarded answers: as
  // many workers as the machine has cores, within reason, so that a burst of forwarded calls
  // is not held to one core.
  s->blocking = std::make_unique<asio::thread_pool>(std::clamp(std::thread::hardware_concurrency(), 2U, 8U));
  s->concurrency = std::make_unique<ConcurrencyGate>(loop, settings->concurrency_limit);
  s->stream_windows = std::make_unique<ConcurrencyGate>(loop, 1);
  auto tokens = AppAccessTokenService::open(settings->access_token_database_file);
  if (!tokens) {
    log_event(LogLevel::error, "tarvik.app", "access_token_store_init_failed", OrderedJson{{"errorCode", tokens.error().code}});
    return Failed(StartFailure::access_token_store_failed);
  }
  s->tokens = std::move(*tokens);
  auto limiter = ClientRateLimiter::open(loop, *s->blocking, settings->client_rate_limit_per_minute,
                                         settings->client_daily_quota, settings->quota_database_file, clock);
  if (!limiter) {
    log_event(LogLevel::error, "tarvik.app", "quota_store_init_failed", OrderedJson{{"errorCode", limiter.error().code}});
    return Failed(StartFailure::quota_store_failed);
  }
  s->limiter = std::move(*limiter);
  auto upstream_settings = UpstreamSettings::with_timeout(settings->request_timeout_seconds,
                                                          static_cast<std::size_t>(settings->concurrency_limit));
  upstream_settings.ca_file = config.upstream_ca_file;
  auto upstream = UpstreamClient::create(loop, std::move(upstream_settings), s->blocking.get());
  if (!upstream) {
    log_event(LogLevel::error, "tarvik.app", "upstream_client_init_failed");
    return Failed(StartFailure::upstream_client_failed);
  }
  s->upstream = std::move(*upstream);
  s->models = std::make_unique<ModelService>(settings->model_catalog, settings->max_audio_bytes,
                                             settings->max_text_chars, *s->upstream, clock);
  auto rpc = take_private_rpc_config(config.private_rpc);
  if (!rpc) {
    log_event(LogLevel::error, "tarvik.app", "private_rpc_config_invalid");
    return Failed(StartFailure::private_rpc_config_invalid);
  }
  s->rpc = std::make_unique<PrivateRpcClient>(std::move(*rpc), kPrivateRpcTimeout, kPrivateRpcInFlightMax,
                                              s->blocking.get());
  s->openapi_text = dump_compact(openapi_document(route_table(), *settings));
  log_event(LogLevel::info, "tarvik.app", "service_started", OrderedJson{{"concurrencyLimit", settings->concurrency_limit}});
  return s;
}

void stop_service(ServiceState& state) {
  if (state.upstream) state.upstream->close_idle();
  if (state.blocking) state.blocking->join();
  log_event(LogLevel::info, "tarvik.app", "service_stopped");
}

// ---------------------------------------------------------------- routing

namespace {

struct CompiledRoute {
  const Route* route;
  std::vector<std::string> segments;  // "{name}" marks a parameter
};

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < q.size()) {
    auto amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    const auto part = q.substr(i, amp - i);
    if (!part.empty()) {
      const auto eq = part.find('=');
      out.emplace_back(percent::decode(part.substr(0, eq), percent::Plus::space),
                       eq == std::string_view::npos ? std::string()
                                                    : percent::decode(part.substr(eq + 1), percent::Plus::space));
    }
    i = amp + 1;
  }
  return out;
}

const std::vector<CompiledRoute>& compiled_routes() {
  static const std::vector<CompiledRoute> compiled = [] {
    std::vector<CompiledRoute> out;
    for (const auto& r : route_table()) out.push_back({&r, split_path(r.path)});
    return out;
  }();
  return compiled;
}

bool match(const CompiledRoute& r, const std::vector<std::string>& segs,
           std::vector<std::pair<std::string, std::string>>& params) {
  if (r.segments.size() != segs.size()) return false;
  params.clear();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& t = r.segments[i];
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
      params.emplace_back(t.substr(1, t.size() - 2), segs[i]);
    } else if (t != segs[i]) {
      return false;
    }
  }
  return true;
}

bool is_json_content_type(std::string_view ct) {
  const std::string lower = tw::text::ascii_lower(tw::text::trim(ct.substr(0, ct.find(';'))));
  if (lower == "application/json") return true;
  const auto slash = lower.find('/');
  return slash != std::string::npos && lower.substr(0, slash) == "application" && lower.size() > 5 &&
         lower.substr(lower.size() - 5) == "+json";
}

std::string_view header_value(const http::fields& h, std::string_view name) {
  const auto it = h.find(name);
  if (it == h.end()) return {};
  return {it->value().data(), it->value().size()};
}

HttpResponse api_error_answer(const ApiError& e, RequestState& st) {
  OrderedJson ctx;
  ctx["requestId"] = st.request_id;
  ctx["clientId"] = st.client_id.empty() ? std::string("anonymous") : st.client_id;
  ctx["errorCode"] = e.code;
  ctx["statusCode"] = e.status;
  log_event(LogLevel::warning, "tarvik.app", "api_error", ctx);
  return error_response(e, st);
}

HttpResponse validation_answer(std::size_t error_count, RequestState& st) {
  OrderedJson ctx;
  ctx["requestId"] = st.request_id;
  ctx["errorCount"] = error_count;
  log_event(LogLevel::info, "tarvik.app", "request_validation_failed", ctx);
  return error_response(errors::validation(), st);
}

HttpResponse unexpected_answer(std::string_view error_type, RequestState& st) {
  OrderedJson ctx;
  ctx["requestId"] = st.request_id;
  ctx["errorType"] = std::string(error_type);
  log_event(LogLevel::error, "tarvik.app", "unexpected_error", ctx, error_type);
  return error_response(errors::internal(), st);
}

// Wakes every coroutine waiting on it; each waiter then tests its own condition again.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Returns on the next notify, or after `limit`.
  asio::awaitable<void> wait(Clock::Duration limit) {
    auto t = std::make_shared<asio::steady_timer>(ex_);
    t->expires_after(limit);
    waiters_.push_back(t);
    auto [ec] = co_await t->async_wait(use_nothrow);
    (void)ec;
    std::erase(waiters_, t);
  }
  void notify_all() {
    for (auto& w : waiters_) w->cancel();
  }
  void drop_waiters() { waiters_.clear(); }

 private:
  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Deadlines are kept by one sweep over the connections instead of a timer per operation, which
// would cost system calls on every request.
enum class Phase { idle, transfer, handling };

struct Connection {
  Connection(tcp::socket s, const Clock& c) : socket(std::move(s)), clock(c), since(c.now()) {}
  tcp::socket socket;
  const Clock& clock;
  Phase phase = Phase::idle;
  Clock::TimePoint since;
  std::uint64_t body_held = 0;  // bytes of the current request's body read so far
  void enter(Phase p) {
    phase = p;
    since = clock.now();
  }
  void close() {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

constexpr auto kIdleLimit = std::chrono::seconds(75);      // waiting for the next request's head
constexpr auto kTransferLimit = std::chrono::seconds(300);  // reading a body or writing an answer
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(75);
// Descriptors kept free of connections: standard streams, the log, listeners, the event loop's
// own, the SQLite files of the token and quota stores; each connection may hold one RPC socket too.
constexpr std::size_t kReservedDescriptors = 32;
// Bodies above this size are parsed on the worker pool so that the loop keeps serving.
constexpr std::size_t kInlineParseBytes = 256 * 1024;

std::size_t connection_cap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  const auto soft = static_cast<std::size_t>(lim.rlim_cur);
  if (soft <= kReservedDescriptors + 8) return 4;
  return std::min<std::size_t>((soft - kReservedDescriptors) / 2, 4096);
}

struct Server {
  Server(asio::any_io_executor ex, ServiceState& svc, const Clock& c)
      : executor(ex), service(svc), clock(c), room(ex), budget_freed(ex),
        body_budget(static_cast<std::uint64_t>(svc.settings->max_body_bytes)) {}
  asio::any_io_executor executor;
  ServiceState& service;
  const Clock& clock;
  const uid_t own_uid = ::geteuid();
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;
  std::size_t max_connections = connection_cap();
  Signal room;  // a connection ended: the accept loops may take the next one
  // Body bytes held by all connections together. Past the budget only the connection whose body
  // started first reads on (so that one request always completes); the others wait for bytes to
  // be freed.
  Signal budget_freed;
  std::uint64_t body_budget;
  std::uint64_t body_held = 0;
  std::list<Connection*> body_holders;  // in the order their bodies started
  asio::steady_timer* sweep_timer = nullptr;

  void release_body(Connection& c) {
    if (c.body_held == 0) return;
    body_held -= c.body_held;
    c.body_held = 0;
    body_holders.remove(&c);
    budget_freed.notify_all();
  }
  void hold_body(Connection& c, std::uint64_t grown) {
    if (grown == 0) return;
    if (c.body_held == 0) body_holders.push_back(&c);
    c.body_held += grown;
    body_held += grown;
  }
  asio::awaitable<void> admit_body(Connection& c) {
    for (;;) {
      if (!c.socket.is_open()) co_return;
      if (!body_holders.empty() && body_holders.front() == &c) co_return;
      if (body_held + kReadChunk <= body_budget) co_return;
      co_await budget_freed.wait(std::chrono::seconds(1));
    }
  }
};

struct ParseBody {
  const ModelSpec* model;
  const std::string* text;
  const std::atomic<bool>* abandon;
  std::optional<Json> operator()() const {
    try {
      return parse_request_body(*model, *text, 64, abandon);
    } catch (const std::exception&) {
      return std::nullopt;  // out of memory and the like: the body is refused as unreadable
    }
  }
};

// A success answer prepared, tested against its route's shape and written out; nothing when it
// fails the test (or memory runs out).
struct CheckAnswer {
  const Route* route;
  Json value;
  std::optional<std::string> operator()() {
    return write_checked_answer(std::move(value), *route->response, route->rewrite);
  }
};

// A route's answer: the response, and for a streamed body the producer that writes it after the head.
struct Answer {
  Answer(HttpResponse r) : res(std::move(r)) {}  // NOLINT(google-explicit-constructor): every plain answer is one
  Answer(HttpResponse r, StreamProducer s, std::optional<std::uint64_t> length)
      : res(std::move(r)), stream(std::move(s)), stream_length(length) {}
  HttpResponse res;
  StreamProducer stream;
  std::optional<std::uint64_t> stream_length;
};

asio::awaitable<Answer> run_route(Server& srv, const Route& route, RouteContext& ctx,
                                        const std::vector<std::pair<std::string, std::string>>& path_params,
                                        std::string_view query_text) {
  const auto& req = ctx.request;
  RequestState& st = ctx.state;
  // The body is parsed before any dependency runs, so malformed JSON is a 422 even without access.
  Json body_json;
  if (route.body != nullptr) {
    const auto ct = header_value(req, "content-type");
    if (!ct.empty() && !is_json_content_type(ct)) co_return validation_answer(1, st);
    std::optional<Json> parsed;
    if (req.body().size() > kInlineParseBytes) {
      ParseBody work{route.body, &req.body(), &srv.service.abandon_work};
      parsed = co_await run_blocking<std::optional<Json>>(*srv.service.blocking, std::move(work));
    } else {
      parsed = parse_request_body(*route.body, req.body());
    }
    if (!parsed) co_return validation_answer(1, st);
    body_json = std::move(*parsed);
  }
  // Dependencies in their declared order.
  if (route.access == Access::api_access) {
    AccessHeaders h{header_value(req, "authorization"), header_value(req, "origin"),
                    header_value(req, "x-tidewell-client-origin"), ctx.relayed, ctx.peer_user};
    auto id = require_api_access(h, *srv.service.settings, *srv.service.tokens);
    if (!id) co_return api_error_answer(id.error(), st);
    st.client_id = std::move(*id);
  } else if (route.access == Access::control_secret) {
    auto ok = require_internal_control_secret(header_value(req, "x-tidewell-internal-secret"), *srv.service.rpc);
    if (!ok) co_return api_error_answer(ok.error(), st);
  }
  std::optional<ConcurrencyGate::Permit> permit;
  if (route.limits) {
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(srv.service.settings->concurrency_wait_seconds));
    auto p = co_await pass_client_limits(*srv.service.limiter, *srv.service.concurrency, st.client_id, wait);
    if (!p) co_return api_error_answer(p.error(), st);
    permit.emplace(std::move(*p));
  }
  // Fields.
  std::size_t faults = 0;
  if (route.path_params != nullptr) {
    auto v = validate_text_params(*route.path_params, path_params);
    if (v) ctx.path = std::move(*v); else faults += v.error();
  }
  if (route.query != nullptr) {
    auto v = validate_text_params(*route.query, parse_query(query_text));
    if (v) ctx.query = std::move(*v); else faults += v.error();
  }
  if (route.body != nullptr) {
    auto v = validate_request(*route.body, body_json);
    if (v) ctx.body = std::move(*v); else faults += v.error();
  }
  if (faults > 0) co_return validation_answer(faults, st);

  if (route.raw) {
    auto r = co_await route.raw(ctx);
    if (!r) co_return api_error_answer(r.error(), st);
    HttpResponse res{static_cast<http::status>(r->status), 11};
    res.set(http::field::content_type, r->content_type);
    for (const auto& [name, value] : r->headers) res.set(name, value);
    res.body() = std::move(r->body);
    if (r->stream) co_return Answer{std::move(res), std::move(r->stream), r->stream_length};
    co_return res;
  }
  auto result = co_await route.handler(ctx);
  if (!result) co_return api_error_answer(result.error(), st);
  if (ctx.written_answer) co_return json_response(route.success_status, std::move(*ctx.written_answer));
  if (!route.response) {
    if (route.rewrite != nullptr) apply_rewrite(*result, *route.rewrite);
    co_return json_response(route.success_status, dump_compact(*result));
  }
  // A forwarded answer is the desktop's data, tens of kilobytes for a workspace: tested and
  // written on the worker pool, as its reading was.
  CheckAnswer work{&route, std::move(*result)};
  auto* pool = route.forwarded ? srv.service.blocking.get() : nullptr;
  auto text = co_await run_blocking_on<std::optional<std::string>>(pool, std::move(work));
  if (!text) co_return unexpected_answer("ResponseValidationError", st);
  co_return json_response(route.success_status, std::move(*text));
}

// The main port answers only requests addressed to this machine's loopback by name or address, so
// that a page of another site whose name was made to resolve here cannot read its answers. The
// tunnel's port is reached by public names and serves them, its requests being public anyway.
bool host_allowed(const http::request<http::string_body>& req, bool relayed) {
  if (relayed) return true;
  const auto first = req.find(http::field::host);
  if (first == req.end()) return false;  // Beast gives an empty value for a missing Host
  if (req.count(http::field::host) != 1) return false;
  return is_loopback_host(tw::text::trim(std::string_view(first->value().data(), first->value().size())));
}

asio::awaitable<Answer> handle(Server& srv, const http::request<http::string_body>& req, RequestState& st,
                               bool relayed, asio::ip::address peer, PeerUser& peer_user) {
  if (!host_allowed(req, relayed)) {
    co_return api_error_answer(ApiError{403, "HOST_NOT_ALLOWED", "请求的 Host 不是本机地址，已拒绝访问。"}, st);
  }
  if (is_preflight(req, req.method())) co_return preflight_response(req);
  const std::string_view target(req.target().data(), req.target().size());
  const auto qmark = target.find('?');
  const std::string_view raw_path = target.substr(0, qmark);
  const std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  std::vector<std::string> segs = split_path(raw_path);
  for (auto& seg : segs) seg = percent::decode(seg);

  const http::verb method = req.method() == http::verb::head ? http::verb::get : req.method();
  std::vector<std::pair<std::string, std::string>> params;
  const Route* found = nullptr;
  bool path_known = false;
  for (const auto& cr : compiled_routes()) {
    if (!match(cr, segs, params)) continue;
    path_known = true;
    if (cr.route->method == method) {
      found = cr.route;
      break;
    }
  }
  if (found == nullptr) {
    if (path_known) co_return error_response(ApiError{405, "METHOD_NOT_ALLOWED", std::string(errors::kMethodNotAllowedMessage)}, st);
    co_return error_response(ApiError{404, "NOT_FOUND", std::string(errors::kNotFoundMessage)}, st);
  }
  RouteContext ctx{srv.service, st, req, relayed, std::move(peer), &peer_user};
  std::optional<Answer> out;
  std::string failure;
  try {
    out.emplace(co_await run_route(srv, *found, ctx, params, query));
  } catch (const std::exception& e) {
    failure = typeid(e).name();
  } catch (...) {
    failure = "unknown";
  }
  if (!out) co_return unexpected_answer(failure, st);
  co_return std::move(*out);
}

std::string target_path(const http::request_header<>& req) {
  const std::string_view t(req.target().data(), req.target().size());
  return std::string(t.substr(0, t.find('?')));
}

// False when the answer could not be written: the session then ends.
asio::awaitable<bool> write_answer(Connection& c, HttpResponse& res, const http::request_header<>& req,
                                   RequestState& st, bool keep_alive, bool head) {
  finish_response(res, req, st);
  const int status = static_cast<int>(res.result_int());
  if (status >= 400 && st.error_code.empty()) st.error_code = "HTTP_" + std::to_string(status);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) {
    const auto n = res.body().size();
    res.body().clear();
    res.content_length(n);
  }
  c.enter(Phase::transfer);
  auto [ec, n] = co_await http::async_write(c.socket, res, use_nothrow);
  (void)n;
  log_access(std::string_view(req.method_string().data(), req.method_string().size()), target_path(req), status, st);
  co_return !ec;
}

// The request body as text, grown as its bytes arrive (doubling, never past the declared length)
// rather than reserved whole from the head's declaration: a client that declares 130 MiB and sends
// little costs little.
struct GrowingStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_ = length ? *length : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      const std::size_t need = size + extra;
      if (need > body_.capacity()) {
        std::uint64_t next = std::max<std::uint64_t>(need, 2 * static_cast<std::uint64_t>(body_.capacity()));
        if (declared_ >= need) next = std::min(next, declared_);
        body_.reserve(static_cast<std::size_t>(next));
      }
      body_.resize(need);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + size, extra), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::uint64_t declared_ = 0;
  };
};

using RequestParser = http::request_parser<GrowingStringBody>;

// After refusing a request whose bytes are still arriving: stop sending and read on for a moment,
// so that closing does not reset the connection before the client has read the refusal.
asio::awaitable<void> linger_close(std::shared_ptr<Connection> c) {
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(c->socket.get_executor());
  limit.expires_after(std::chrono::milliseconds(500));
  limit.async_wait([c](beast::error_code e) {
    beast::error_code unused;
    if (!e) c->socket.cancel(unused);
  });
  std::array<char, 16384> sink{};
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), use_nothrow);
    if (ec) break;
    drained += n;
  }
}

// Feeds the parser from the connection until it has the head (`whole` false) or the whole message.
// Only unparsed bytes stay in `buffer`: a head, a chunk-size line or a trailer section that is not
// complete within the header limit is refused, so no part of a request grows without bound. The
// parser runs here, inside the session, so that whatever it throws ends this session only.
asio::awaitable<beast::error_code> feed(Server& srv, Connection& c, beast::flat_buffer& buffer, RequestParser& parser,
                                        bool whole) {
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done()) co_return beast::error_code{};
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      const std::size_t before = parser.is_header_done() ? parser.get().body().size() : 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::exception&) {
        ec = http::error::bad_field;
      }
      buffer.consume(used);
      if (parser.is_header_done()) srv.hold_body(c, parser.get().body().size() - before);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    if (buffer.size() >= kHeaderLimit) co_return http::error::header_limit;
    if (parser.is_header_done()) co_await srv.admit_body(c);
    if (!c.socket.is_open()) co_return asio::error::operation_aborted;
    // Never read past the header limit while an incomplete head, line or trailer is held.
    const std::size_t room = std::min(kReadChunk, kHeaderLimit - buffer.size());
    auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(room), use_nothrow);
    if (ec == asio::error::eof) co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// What a streamed answer knows of its client: a read that ends means the client has gone.
struct ClientWatch {
  explicit ClientWatch(asio::any_io_executor ex) : pause(std::move(ex)) {}
  bool gone = false;
  asio::steady_timer pause;
  std::array<char, 4096> sink{};
};

// Reads (and drops) whatever the client sends while its answer streams, so that its leaving is
// seen at once, not at the next failed write.
asio::awaitable<void> watch_client(std::shared_ptr<Connection> c, std::shared_ptr<ClientWatch> w) {
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(w->sink), use_nothrow);
    (void)n;
    if (ec) break;
  }
  w->gone = true;
  w->pause.cancel();
}

// A posted piece on its way to the client. The writer runs on its own and shares only this, the
// connection and the watch, so that it may outlive the stream it was posted through.
struct PostedPiece {
  explicit PostedPiece(asio::any_io_executor ex) : ended(std::move(ex)) {}
  bool sending = false;
  asio::steady_timer ended;  // cancelled when a piece has been written or given up
};

constexpr std::size_t kPostedChunk = 64 * 1024;
// A posted piece is held in parts this large: each is a mapping of its own (above the allocator's
// fixed mapping limit), given back to the system as soon as it has been written.
constexpr std::size_t kPostedPart = 256 * 1024;

// Writes the piece a chunk at a time and lets go of what the client has taken, so that a client
// that stops reading keeps at most the rest of one piece in memory.
asio::awaitable<void> write_posted(std::shared_ptr<Connection> c, std::shared_ptr<ClientWatch> watch,
                                   std::shared_ptr<PostedPiece> posted, bool chunked, std::string piece) {
  // A piece that cannot be written within the transfer limit is cut off by the sweep.
  c->enter(Phase::transfer);
  std::deque<std::string> parts;
  if (piece.size() <= kPostedPart) {
    parts.push_back(std::move(piece));
  } else {
    for (std::size_t at = 0; at < piece.size(); at += kPostedPart) parts.emplace_back(piece, at, kPostedPart);
    std::string().swap(piece);
  }
  while (!parts.empty() && c->socket.is_open() && !watch->gone) {
    const std::string& part = parts.front();
    for (std::size_t done = 0; done < part.size() && !watch->gone;) {
      const std::size_t n = std::min(kPostedChunk, part.size() - done);
      beast::error_code ec;
      if (chunked) {
        auto chunk = http::make_chunk(asio::buffer(part.data() + done, n));
        auto [e, w] = co_await asio::async_write(c->socket, chunk, use_nothrow);
        (void)w;
        ec = e;
      } else {
        auto [e, w] = co_await asio::async_write(c->socket, asio::buffer(part.data() + done, n), use_nothrow);
        (void)w;
        ec = e;
      }
      if (ec) {
        watch->gone = true;
        watch->pause.cancel();
        break;
      }
      done += n;
    }
    parts.pop_front();
  }
  c->enter(Phase::handling);
  posted->sending = false;
  posted->ended.cancel();
}

class SocketStream final : public BodyStream {
 public:
  SocketStream(Server& srv, std::shared_ptr<Connection> c, bool chunked)
      : srv_(srv), c_(std::move(c)), chunked_(chunked), watch_(std::make_shared<ClientWatch>(c_->socket.get_executor())),
        posted_(std::make_shared<PostedPiece>(c_->socket.get_executor())) {
    asio::co_spawn(c_->socket.get_executor(), watch_client(c_, watch_), asio::detached);
  }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() override { watch_->pause.cancel(); }

  bool open() const override { return !watch_->gone && !srv_.stopping && c_->socket.is_open(); }

  asio::awaitable<bool> write(std::string piece) override {
    if (!open()) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end a chunked body
    // A piece that cannot be written within the transfer limit is cut off by the sweep.
    c_->enter(Phase::transfer);
    beast::error_code ec;
    if (chunked_) {
      auto chunk = http::make_chunk(asio::buffer(piece));
      auto [e, n] = co_await asio::async_write(c_->socket, chunk, use_nothrow);
      (void)n;
      ec = e;
    } else {
      auto [e, n] = co_await asio::async_write(c_->socket, asio::buffer(piece), use_nothrow);
      (void)n;
      ec = e;
    }
    c_->enter(Phase::handling);
    if (ec) watch_->gone = true;
    co_return !ec;
  }

  void post(std::string piece) override {
    if (!open() || piece.empty() || posted_->sending) return;
    posted_->sending = true;
    asio::co_spawn(c_->socket.get_executor(), write_posted(c_, watch_, posted_, chunked_, std::move(piece)),
                   asio::detached);
  }

  bool sending() const override { return posted_->sending; }

  asio::awaitable<void> pause(Clock::Duration d) override {
    if (!open()) co_return;
    watch_->pause.expires_after(d);
    auto [ec] = co_await watch_->pause.async_wait(use_nothrow);
    (void)ec;
  }

  asio::awaitable<void> finish() {
    // The last chunk goes after a posted piece still on its way, never into it.
    while (posted_->sending && open()) {
      posted_->ended.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await posted_->ended.async_wait(use_nothrow);
      (void)ec;
    }
    if (!chunked_ || !open()) co_return;
    auto last = http::make_chunk_last();
    auto [ec, n] = co_await asio::async_write(c_->socket, last, use_nothrow);
    (void)ec;
    (void)n;
  }

 private:
  Server& srv_;
  std::shared_ptr<Connection> c_;
  bool chunked_;
  std::shared_ptr<ClientWatch> watch_;
  std::shared_ptr<PostedPiece> posted_;
};

// Writes the head of a streamed answer, runs its producer, and ends the connection with it: a
// stream has no end the client could wait for before sending its next request.
asio::awaitable<void> write_streamed(Server& srv, std::shared_ptr<Connection> c, Answer& answer,
                                     const http::request_header<>& req, RequestState& st) {
  HttpResponse& res = answer.res;
  finish_response(res, req, st);
  res.keep_alive(false);
  const bool chunked = !answer.stream_length.has_value();
  if (chunked) {
    res.chunked(true);
  } else {
    res.content_length(*answer.stream_length);
  }
  c->enter(Phase::transfer);
  http::response_serializer<http::string_body> head(res);
  auto [ec, n] = co_await http::async_write_header(c->socket, head, use_nothrow);
  (void)n;
  const int status = static_cast<int>(res.result_int());
  if (!ec) {
    c->enter(Phase::handling);
    SocketStream out(srv, c, chunked);
    co_await answer.stream(out);
    co_await out.finish();
  }
  log_access(std::string_view(req.method_string().data(), req.method_string().size()), target_path(req), status, st);
}

// Unregisters the connection however its session ends.
struct SessionExit {
  Server& srv;
  std::shared_ptr<Connection> c;
  std::list<std::shared_ptr<Connection>>::iterator self;
  ~SessionExit() {
    srv.release_body(*c);
    c->close();
    srv.connections.erase(self);
    srv.room.notify_all();
  }
};

asio::awaitable<void> run_session(Server& srv, std::shared_ptr<Connection> c, bool relayed) {
  srv.connections.push_back(c);
  const SessionExit exit{srv, c, std::prev(srv.connections.end())};
  beast::flat_buffer buffer;
  const auto max_body = static_cast<std::uint64_t>(srv.service.settings->max_body_bytes);
  // A connection's peer never changes: asked once, not with a system call per request.
  beast::error_code peer_ec;
  const auto peer = c->socket.remote_endpoint(peer_ec).address();
  // Whose the connection is, asked of the kernel once and only when a request needs to know.
  PeerUser peer_user = relayed ? PeerUser::fixed(false) : PeerUser(c->socket, srv.own_uid);
  for (;;) {
    if (srv.stopping) break;
    c->enter(Phase::idle);
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(max_body);
    parser.eager(true);
    const beast::error_code ec = co_await feed(srv, *c, buffer, parser, false);
    c->enter(Phase::transfer);
    RequestState st;
    if (ec == http::error::body_limit) {
      // The declared length is over the limit: answer without reading any of the body.
      st.request_id = pick_request_id(parser.get());
      auto res = body_too_large_response(st);
      if (co_await write_answer(*c, res, parser.get(), st, false, false)) co_await linger_close(c);
      break;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        st.request_id = random_uuid_hex();
        auto res = error_response(ApiError{400, "HTTP_ERROR", std::string(errors::kHttpErrorMessage)}, st);
        res.set("x-request-id", st.request_id);
        res.keep_alive(false);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(c->socket, res, use_nothrow);
        (void)wn;
        if (!wec) co_await linger_close(c);
      }
      break;
    }
    st.request_id = pick_request_id(parser.get());
    const bool head = parser.get().method() == http::verb::head;
    if (!parser.is_done() && beast::iequals(header_value(parser.get(), "expect"), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(c->socket, cont, use_nothrow);
      (void)wn;
      if (wec) break;
    }
    const beast::error_code body_ec = co_await feed(srv, *c, buffer, parser, true);
    if (body_ec == http::error::body_limit) {
      auto res = body_too_large_response(st);
      if (co_await write_answer(*c, res, parser.get(), st, false, false)) co_await linger_close(c);
      break;
    }
    if (body_ec) {
      if (body_ec == http::error::header_limit || body_ec == http::error::bad_field ||
          body_ec == http::error::bad_chunk || body_ec == http::error::bad_chunk_extension) {
        auto res = error_response(ApiError{400, "HTTP_ERROR", std::string(errors::kHttpErrorMessage)}, st);
        if (co_await write_answer(*c, res, parser.get(), st, false, false)) co_await linger_close(c);
      }
      break;
    }
    c->enter(Phase::handling);
    auto parsed = parser.release();
    http::request<http::string_body> req(std::move(static_cast<http::request_header<>&>(parsed)),
                                         std::move(parsed.body()));
    Answer answer = co_await handle(srv, req, st, relayed, peer, peer_user);
    std::string().swap(req.body());
    srv.release_body(*c);
    if (answer.stream && !head) {
      co_await write_streamed(srv, c, answer, req, st);
      break;
    }
    HttpResponse& res = answer.res;
    const bool keep = req.keep_alive() && !srv.stopping;
    const bool written = co_await write_answer(*c, res, req, st, keep, head);
    if (!written || !keep) break;
  }
}

void log_session_failure(std::exception_ptr e) {
  if (!e) return;
  std::string type = "unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    type = typeid(ex).name();
  } catch (...) {
  }
  log_event(LogLevel::error, "tarvik.app", "unexpected_error", OrderedJson{{"errorType", type}});
}

void spawn_session(Server& srv, tcp::socket socket, bool relayed) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Connection>(std::move(socket), srv.clock);
  // A failed session ends itself only: what it throws is logged here, never rethrown into the loop.
  asio::co_spawn(srv.executor, run_session(srv, std::move(c), relayed), log_session_failure);
}

// At the connection cap, the connection that has waited longest without sending a whole request:
// clients that only hold a connection open must not keep a fresh client in the listen queue
// behind them. Connections with a request in hand or an answer on its way are never chosen.
Connection* oldest_waiting(Server& srv, std::size_t& open) {
  Connection* oldest = nullptr;
  open = 0;
  for (auto& c : srv.connections) {
    if (!c->socket.is_open()) continue;  // closed already, its session not yet gone
    ++open;
    if (c->phase == Phase::idle && (oldest == nullptr || c->since < oldest->since)) oldest = c.get();
  }
  return oldest;
}

asio::awaitable<void> accept_loop(Server& srv, tcp::acceptor& acceptor, bool relayed) {
  for (;;) {
    if (srv.stopping) co_return;
    if (srv.connections.size() >= srv.max_connections) {
      std::size_t open = 0;
      if (oldest_waiting(srv, open) == nullptr && open >= srv.max_connections) {
        // Every connection is busy: leave the next client in the listen queue until one ends,
        // rather than run out of descriptors.
        co_await srv.room.wait(std::chrono::seconds(1));
        continue;
      }
    }
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) {
      if (!acceptor.is_open() || srv.stopping) co_return;
      // The descriptor limit and the like: pause instead of spinning; a connection that ends
      // frees a descriptor and ends the pause at once.
      co_await srv.room.wait(kAcceptBackoff);
      continue;
    }
    if (srv.connections.size() >= srv.max_connections) {
      // The cap keeps descriptors in reserve, so the one just taken fits; one waiting connection
      // makes room for it at once.
      std::size_t open = 0;
      if (Connection* oldest = oldest_waiting(srv, open); oldest != nullptr && open >= srv.max_connections) {
        oldest->close();
      }
    }
    spawn_session(srv, std::move(socket), relayed);
  }
}

Result<std::unique_ptr<tcp::acceptor>> bind(asio::io_context& io, const asio::ip::address& host, std::uint16_t port) {
  auto a = std::make_unique<tcp::acceptor>(io);
  beast::error_code ec;
  const tcp::endpoint ep(host, port);
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind_failed");
  return a;
}

// Ends connections that waited too long for a request head, or that transfer too slowly.
asio::awaitable<void> sweep_connections(Server* srv) {
  asio::steady_timer t(srv->executor);
  srv->sweep_timer = &t;
  while (!srv->stopping) {
    t.expires_after(std::chrono::seconds(5));
    co_await t.async_wait(use_nothrow);
    const auto now = srv->clock.now();
    bool closed = false;
    for (auto& c : srv->connections) {
      const bool stale = (c->phase == Phase::idle && now - c->since > kIdleLimit) ||
                         (c->phase == Phase::transfer && now - c->since > kTransferLimit);
      if (stale && c->socket.is_open()) {
        c->close();
        closed = true;
      }
    }
    if (closed) srv->budget_freed.notify_all();  // a closed connection waiting for the budget ends
  }
  srv->sweep_timer = nullptr;
}

// On TERM or INT: stop accepting, end idle keep-alive connections, let requests in progress finish
// within the grace period, then close what is still open and stop the loop.
asio::awaitable<void> stop_on_signal(Server* srv, asio::io_context* io, asio::signal_set* signals,
                                     std::vector<tcp::acceptor*> acceptors) {
  auto [ec, sig] = co_await signals->async_wait(use_nothrow);
  (void)sig;
  if (ec) co_return;
  srv->stopping = true;
  if (srv->sweep_timer != nullptr) srv->sweep_timer->cancel();
  beast::error_code ignored;
  for (auto* a : acceptors) a->close(ignored);
  srv->room.notify_all();
  for (auto& c : srv->connections) {
    if (c->phase == Phase::idle) c->close();
  }
  const auto deadline = srv->clock.now() + kStopGrace;
  asio::steady_timer t(srv->executor);
  while (!srv->connections.empty() && srv->clock.now() < deadline) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(use_nothrow);
  }
  // Whatever is left (a client that never reads, a slow upload, a call still waiting on the
  // desktop) is cut off; the loop stops even if some of it would never complete.
  for (auto& c : srv->connections) c->close();
  srv->service.abandon_work = true;
  io->stop();
}

}  // namespace

namespace {

asio::awaitable<void> serve_connection(ServiceState& service, tcp::socket socket, bool relayed) {
  auto ex = co_await asio::this_coro::executor;
  Server srv(ex, service, system_clock());
  auto c = std::make_shared<Connection>(std::move(socket), srv.clock);
  co_await run_session(srv, std::move(c), relayed);
}

}  // namespace

void spawn_connection(ServiceState& service, tcp::socket socket, bool relayed, std::function<void(std::exception_ptr)> done) {
  auto ex = socket.get_executor();
  asio::co_spawn(ex, serve_connection(service, std::move(socket), relayed), std::move(done));
}

tw::expected<void, StartFailure> serve(ServiceConfig config) {
  using Failed = tw::unexpected<StartFailure>;
  // The loop is destroyed before the state its pending coroutines still refer to.
  auto io = std::make_unique<asio::io_context>(1);
  auto started = start_service(io->get_executor(), config);
  if (!started) return Failed(started.error());
  std::unique_ptr<ServiceState> service = std::move(*started);
  (void)compiled_routes();

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  auto main = bind(*io, config.listen.host, config.listen.port);
  if (!main) {
    stop_service(*service);
    return Failed(StartFailure::bind_failed);
  }
  acceptors.push_back(std::move(*main));
  if (config.listen.relay_port) {
    auto r = bind(*io, config.listen.host, *config.listen.relay_port);
    if (!r) {
      stop_service(*service);
      return Failed(StartFailure::bind_failed);
    }
    acceptors.push_back(std::move(*r));
  }

  {
    Server srv(io->get_executor(), *service, system_clock());
    std::vector<tcp::acceptor*> listening;
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      listening.push_back(acceptors[i].get());
      asio::co_spawn(*io, accept_loop(srv, *acceptors[i], i > 0), asio::detached);
    }
    auto signals = std::make_unique<asio::signal_set>(*io, SIGTERM, SIGINT);
    asio::co_spawn(*io, stop_on_signal(&srv, io.get(), signals.get(), listening), asio::detached);
    asio::co_spawn(*io, sweep_connections(&srv), asio::detached);
    io->run();
    // The pool's last work posts back to the stopped loop; it is joined before the loop goes.
    stop_service(*service);
    // Sessions still suspended unregister themselves when the loop destroys them below.
    for (auto& c : srv.connections) c->close();
    srv.room.drop_waiters();
    srv.budget_freed.drop_waiters();
    signals.reset();
    acceptors.clear();
    io.reset();
  }
  return {};
}

}  // namespace tw::sidecar_service
