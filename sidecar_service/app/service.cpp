#include "sidecar_service/app/service.hpp"

#include <list>
#include <memory>
#include <typeinfo>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------- start and stop steps

Result<std::unique_ptr<ServiceState>> start_service(asio::any_io_executor loop, std::shared_ptr<const Settings> settings) {
  auto s = std::make_unique<ServiceState>();
  s->settings = settings;
  const Status logged = configure_logging({settings->log_file, settings->log_max_bytes, settings->log_backup_count});
  if (!logged) return fail("logging_config_failed");
  s->blocking = std::make_unique<asio::thread_pool>(2);
  s->concurrency = std::make_unique<ConcurrencyGate>(loop, settings->concurrency_limit);
  auto tokens = AppAccessTokenService::open(settings->access_token_database_file);
  if (!tokens) {
    log_event(LogLevel::error, "tarvik.app", "access_token_store_init_failed", OrderedJson{{"errorCode", tokens.error().code}});
    return fail("access_token_store_failed");
  }
  s->tokens = std::move(*tokens);
  auto limiter = ClientRateLimiter::open(loop, *s->blocking, settings->client_rate_limit_per_minute,
                                         settings->client_daily_quota, settings->quota_database_file);
  if (!limiter) {
    log_event(LogLevel::error, "tarvik.app", "quota_store_init_failed");
    return fail("quota_store_failed");
  }
  s->limiter = std::move(*limiter);
  auto rpc = consume_private_rpc_bootstrap();
  if (!rpc) {
    log_event(LogLevel::error, "tarvik.app", "private_rpc_config_invalid");
    return fail("private_rpc_config_invalid");
  }
  s->rpc = std::make_unique<PrivateRpcClient>(std::move(*rpc));
  log_event(LogLevel::info, "tarvik.app", "service_started", OrderedJson{{"concurrencyLimit", settings->concurrency_limit}});
  return s;
}

void stop_service(ServiceState& state) {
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

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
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
      out.emplace_back(percent_decode(part.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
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
  const std::string lower = ascii_lower(trim_text(ct.substr(0, ct.find(';'))));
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

// Deadlines are kept by one sweep over the connections instead of a timer per operation, which
// would cost system calls on every request.
enum class Phase { idle, transfer, handling };

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;
  Phase phase = Phase::idle;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  void enter(Phase p) {
    phase = p;
    idle = p == Phase::idle;
    since = std::chrono::steady_clock::now();
  }
};

constexpr auto kIdleLimit = std::chrono::seconds(75);      // waiting for the next request's head
constexpr auto kTransferLimit = std::chrono::seconds(300);  // reading a body or writing an answer

struct Server {
  asio::io_context& io;
  ServiceState& service;
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;
  asio::steady_timer* sweep_timer = nullptr;
};

asio::awaitable<HttpResponse> run_route(Server& srv, const Route& route, RouteContext& ctx,
                                        const std::vector<std::pair<std::string, std::string>>& path_params,
                                        std::string_view query_text) {
  const auto& req = ctx.request;
  RequestState& st = ctx.state;
  // The body is parsed before any dependency runs, so malformed JSON is a 422 even without access.
  Json body_json;
  if (route.body != nullptr) {
    const auto ct = header_value(req, "content-type");
    if (!ct.empty() && !is_json_content_type(ct)) co_return validation_answer(1, st);
    auto parsed = parse_json_bounded(req.body());
    if (!parsed) co_return validation_answer(1, st);
    body_json = std::move(*parsed);
  }
  // Dependencies in their declared order.
  if (route.access == Access::api_access) {
    AccessHeaders h{header_value(req, "authorization"), header_value(req, "origin"),
                    header_value(req, "x-tidewell-client-origin"), ctx.relayed};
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
    res.body() = std::move(r->body);
    co_return res;
  }
  auto result = co_await route.handler(ctx);
  if (!result) co_return api_error_answer(result.error(), st);
  std::string text;
  if (route.response) {
    auto checked = check_response(*route.response, *result);
    if (!checked) co_return unexpected_answer("ResponseValidationError", st);
    text = dump_compact(*checked);
  } else {
    text = dump_compact(*result);
  }
  co_return json_response(route.success_status, std::move(text));
}

asio::awaitable<HttpResponse> handle(Server& srv, const http::request<http::string_body>& req, RequestState& st,
                                     bool relayed) {
  if (is_preflight(req, req.method())) co_return preflight_response(req);
  const std::string_view target(req.target().data(), req.target().size());
  const auto qmark = target.find('?');
  const std::string_view raw_path = target.substr(0, qmark);
  const std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  std::vector<std::string> segs = split_path(raw_path);
  for (auto& s : segs) s = percent_decode(s, false);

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
  RouteContext ctx{srv.service, st, req, relayed};
  std::optional<HttpResponse> out;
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

asio::awaitable<void> write_answer(Connection& c, HttpResponse& res, const http::request_header<>& req,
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
  auto [ec, n] = co_await http::async_write(c.stream, res, use_nothrow);
  (void)ec;
  (void)n;
  log_access(std::string_view(req.method_string().data(), req.method_string().size()), target_path(req), status, st);
}

asio::awaitable<void> session(Server& srv, std::shared_ptr<Connection> c, bool relayed) {
  srv.connections.push_back(c);
  const auto self = std::prev(srv.connections.end());
  beast::flat_buffer buffer;
  const auto max_body = static_cast<std::uint64_t>(srv.service.settings->max_body_bytes);
  for (;;) {
    if (srv.stopping) break;
    c->enter(Phase::idle);
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(max_body);
    auto [ec, n] = co_await http::async_read_header(c->stream, buffer, parser, use_nothrow);
    (void)n;
    c->enter(Phase::transfer);
    RequestState st;
    if (ec == http::error::body_limit) {
      // The declared length is over the limit: answer without reading any of the body.
      st.request_id = pick_request_id(parser.get());
      auto res = body_too_large_response(st);
      co_await write_answer(*c, res, parser.get(), st, false, false);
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
        co_await http::async_write(c->stream, res, use_nothrow);
      }
      break;
    }
    st.request_id = pick_request_id(parser.get());
    const bool head = parser.get().method() == http::verb::head;
    if (beast::iequals(header_value(parser.get(), "expect"), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(c->stream, cont, use_nothrow);
      (void)wn;
      if (wec) break;
    }
    if (!parser.is_done()) {
      auto [rec, rn] = co_await http::async_read(c->stream, buffer, parser, use_nothrow);
      (void)rn;
      if (rec == http::error::body_limit) {
        auto res = body_too_large_response(st);
        co_await write_answer(*c, res, parser.get(), st, false, false);
        break;
      }
      if (rec) break;
    }
    c->enter(Phase::handling);
    http::request<http::string_body> req = parser.release();
    HttpResponse res = co_await handle(srv, req, st, relayed);
    const bool keep = req.keep_alive() && !srv.stopping;
    co_await write_answer(*c, res, req, st, keep, head);
    if (!keep) break;
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.close();
  srv.connections.erase(self);
}

asio::awaitable<void> accept_loop(Server& srv, tcp::acceptor& acceptor, bool relayed) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) {
      if (!acceptor.is_open() || srv.stopping) co_return;
      continue;  // a failed accept (descriptor limit and the like) does not end the service
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(srv.io, session(srv, std::make_shared<Connection>(std::move(socket)), relayed), asio::detached);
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
  asio::steady_timer t(srv->io);
  srv->sweep_timer = &t;
  while (!srv->stopping) {
    t.expires_after(std::chrono::seconds(5));
    co_await t.async_wait(use_nothrow);
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : srv->connections) {
      const bool stale = (c->phase == Phase::idle && now - c->since > kIdleLimit) ||
                         (c->phase == Phase::transfer && now - c->since > kTransferLimit);
      beast::error_code ignored;
      if (stale) c->stream.socket().close(ignored);
    }
  }
  srv->sweep_timer = nullptr;
}

// On TERM or INT: stop accepting, end idle keep-alive connections, let requests in progress finish.
asio::awaitable<void> stop_on_signal(Server* srv, asio::signal_set* signals, tcp::acceptor* main, tcp::acceptor* relay) {
  auto [ec, sig] = co_await signals->async_wait(use_nothrow);
  (void)sig;
  if (ec) co_return;
  srv->stopping = true;
  if (srv->sweep_timer != nullptr) srv->sweep_timer->cancel();
  beast::error_code ignored;
  main->close(ignored);
  if (relay != nullptr) relay->close(ignored);
  for (auto& c : srv->connections) {
    if (c->idle) c->stream.socket().cancel(ignored);
  }
  asio::steady_timer t(srv->io);
  while (!srv->connections.empty()) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(use_nothrow);
  }
}

}  // namespace

Status serve(asio::io_context& io, const ListenAddress& address, std::shared_ptr<const Settings> settings) {
  auto started = start_service(io.get_executor(), settings);
  if (!started) return fail(started.error());
  std::unique_ptr<ServiceState> service = std::move(*started);
  (void)compiled_routes();

  auto main = bind(io, address.host, address.port);
  if (!main) {
    stop_service(*service);
    return fail(main.error());
  }
  std::unique_ptr<tcp::acceptor> relay;
  if (address.relay_port) {
    auto r = bind(io, address.host, *address.relay_port);
    if (!r) {
      stop_service(*service);
      return fail(r.error());
    }
    relay = std::move(*r);
  }

  Server srv{io, *service};
  asio::co_spawn(io, accept_loop(srv, **main, false), asio::detached);
  if (relay) asio::co_spawn(io, accept_loop(srv, *relay, true), asio::detached);

  asio::signal_set signals(io, SIGTERM, SIGINT);
  asio::co_spawn(io, stop_on_signal(&srv, &signals, main->get(), relay.get()), asio::detached);
  asio::co_spawn(io, sweep_connections(&srv), asio::detached);
  io.run();
  stop_service(*service);
  return {};
}

}  // namespace tw::sidecar
