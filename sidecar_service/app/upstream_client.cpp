/*
 * Sends JSON POST requests over a bounded pool of HTTP/1.1 connections, plain or TLS, as
 * coroutines. post_json parses the address, asks take_slot for an idle connection or the right to
 * open one, calls connect in the second case, and passes the request through exchange; the
 * connection then goes to keep_idle or is closed. The calls in progress share open_, idle_ and
 * slot_waiters_ without a lock, so they must not run on parallel threads. Whoever holds a slot has
 * to end with keep_idle or give_slot, or the pool shrinks for good.
 */
#include "sidecar_service/app/upstream_client.hpp"

#include <cerrno>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <sys/socket.h>

#include "common/async.hpp"
#include "common/text.hpp"
#include "common/tls_client.hpp"
#include "sidecar_service/app/blocking.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tw::use_nothrow;
using Clock = std::chrono::steady_clock;

// Exactly one of plain and secure is set, by connect, before tcp() is first called; with neither
// set, tcp() would dereference a null pointer. The time-outs and the socket live in the TCP layer,
// which tcp() reaches for both kinds.
struct UpstreamClient::Connection {
  std::string key;  // scheme, host and port: a connection serves only the address it was made for
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  Clock::time_point idle_since{};
  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  // Errors are ignored because the peer may already have gone. No TLS closing message is
  // exchanged, so closing never waits for the other side.
  void close() {
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
};

namespace {

using Failed = tw::unexpected<UpstreamError>;

Failed failure(UpstreamFailure kind, std::string type) { return Failed(UpstreamError{kind, std::move(type)}); }

// The phase name becomes part of the error type: "Connect" with an expired timer gives
// "ConnectTimeout" of kind timeout, with anything else "ConnectError" of kind network. post_json
// retries on the network kind alone, so the kind chosen here matters beyond the log.
Failed phase_failure(const beast::error_code& ec, const char* phase) {
  if (ec == beast::error::timeout) return failure(UpstreamFailure::timeout, std::string(phase) + "Timeout");
  return failure(UpstreamFailure::network, std::string(phase) + "Error");
}

std::string key_of(bool tls, std::string_view host, std::string_view port) {
  return std::string(tls ? "https://" : "http://") + std::string(host) + ":" + std::string(port);
}

// A kept-alive connection the server has closed (or that holds bytes nobody asked for) is not
// used again: peeking does not consume anything.
bool still_usable(tcp::socket& s) {
  char probe = 0;
  // Would-block is the one good answer: the connection is open and quiet. A result of 0 means the
  // peer closed it, 1 means unread bytes. The probe looks beneath TLS, so an unread TLS record
  // counts as bytes as well.
  const ssize_t r = ::recv(s.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Shortens a phase to what is left of the deadline: a 30 s phase with 12 s left gets 12 s, and one
// that starts after the deadline gets zero, never a negative length. Without a deadline the phase
// keeps its full length.
Clock::duration before(Clock::duration phase, std::optional<Clock::time_point> deadline) {
  if (!deadline) return phase;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  return std::min(phase, left);
}

using Request = http::request<http::string_body>;
using Reply = tw::expected<UpstreamResponse, UpstreamError>;

// The defaults describe a failure before sending, so an early return in exchange needs to set no
// more than the reply. post_json reads keep to decide the connection's fate and sent to decide
// whether a retry is allowed.
struct ExchangeOutcome {
  Reply reply = Failed(UpstreamError{});
  bool sent = false;  // the whole request was handed to the connection
  bool keep = false;
};

// Runs one request and response on a connected stream. `stream` carries the bytes and `tcp` is its
// lowest layer, where the time-outs are set; for a plain connection both are the same object. Each
// expires_after is set once per phase, so it limits the phase as a whole and not each read or
// write in it.
template <class Stream>
asio::awaitable<ExchangeOutcome> exchange(Stream& stream, beast::tcp_stream& tcp, Request& req,
                                          const UpstreamSettings& s, std::optional<Clock::time_point> deadline) {
  ExchangeOutcome out;
  tcp.expires_after(before(s.write_timeout, deadline));
  auto [wec, written] = co_await http::async_write(stream, req, use_nothrow);
  (void)written;
  if (wec) {
    out.reply = phase_failure(wec, "Write");
    co_return out;
  }
  // Set before anything is read: from here on a failure may hide a request that the server has
  // already carried out.
  out.sent = true;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(s.max_response_bytes);
  tcp.expires_after(before(s.first_byte_timeout, deadline));
  auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
  (void)head_bytes;
  if (hec) {
    // Errors of the HTTP parser, such as a malformed status line or an oversized head, become
    // "ProtocolError". A stream that ends before or within the head also has an HTTP error code
    // but is a connection problem, so it stays "ReadError"; an expired timer becomes
    // "ReadTimeout".
    out.reply = phase_failure(hec, hec.category() == http::make_error_code(http::error::bad_version).category() &&
                                           hec != http::error::end_of_stream && hec != http::error::partial_message
                                       ? "Protocol"
                                       : "Read");
    co_return out;
  }
  // A response without a body is complete once its head is read, and the body phase is skipped.
  if (!parser.is_done()) {
    tcp.expires_after(before(s.body_timeout, deadline));
    auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    (void)body_bytes;
    if (bec) {
      out.reply = bec == http::error::body_limit ? failure(UpstreamFailure::network, "ResponseTooLarge")
                                                 : phase_failure(bec, "Read");
      co_return out;
    }
  }
  // The body's time limit must not stay set on a stream that may now go to the idle list.
  tcp.expires_never();
  auto res = parser.release();
  // Bytes left over after the response belong to nothing that was asked for; reusing the
  // connection would take them for the start of the next answer.
  out.keep = res.keep_alive() && buffer.size() == 0;
  out.reply = UpstreamResponse{res.result_int(), std::move(res.body())};
  co_return out;
}

}  // namespace

// A value of 2.5 gives each phase 2.5 s of its own, so a whole call can take longer than that
// unless it has a deadline. idle_limit and max_response_bytes keep their defaults. Zero
// connections becomes one, since with none take_slot could only run into its time-out.
UpstreamSettings UpstreamSettings::with_timeout(double seconds, std::size_t connections) {
  UpstreamSettings s;
  const auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  s.connect_timeout = s.tls_timeout = s.write_timeout = s.first_byte_timeout = s.body_timeout = s.pool_timeout = d;
  s.max_connections = std::max<std::size_t>(1, connections);
  return s;
}

UpstreamClient::UpstreamClient(asio::any_io_executor executor, UpstreamSettings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      tls_(std::make_shared<ssl::context>(ssl::context::tls_client)) {}

UpstreamClient::~UpstreamClient() { close_idle(); }

namespace {

bool load_system_trust(ssl::context& tls) {
  beast::error_code ec;
  tw::tls::load_client_trust(tls, std::nullopt, ec);
  return !ec;
}

}  // namespace

tw::expected<std::unique_ptr<UpstreamClient>, std::string> UpstreamClient::create(asio::any_io_executor executor,
                                                                                UpstreamSettings settings,
                                                                                asio::thread_pool* loader) {
  std::unique_ptr<UpstreamClient> c(new UpstreamClient(std::move(executor), std::move(settings)));
  const auto unavailable = [] { return tw::unexpected<std::string>("upstream_trust_store_unavailable"); };
  beast::error_code ec;
  tw::tls::set_client_options(*c->tls_, ec);
  // Peer verification is switched on before any trust anchors are loaded, and an error in either
  // setting stops the creation.
  if (!ec) c->tls_->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return unavailable();
  if (!c->settings_.ca_file.empty()) {
    tw::tls::load_client_trust(*c->tls_, c->settings_.ca_file, ec);
    if (ec) return unavailable();
    return c;
  }
  if (loader == nullptr) {
    if (!load_system_trust(*c->tls_)) return unavailable();
    return c;
  }
  // The client is returned before the load has finished, so a failure here no longer fails create;
  // it appears as "TLSError" on the first secure connection. The posted work holds its own
  // reference to the context and does not touch the client, which may be destroyed meanwhile.
  auto loaded = std::make_shared<std::promise<bool>>();
  c->trust_ = loaded->get_future().share();
  c->loader_ = loader;
  asio::post(*loader, [loaded, tls = c->tls_] { loaded->set_value(load_system_trust(*tls)); });
  return c;
}

asio::awaitable<bool> UpstreamClient::trust_loaded() {
  // No future exists when create loaded the anchors itself; it would have failed had they been
  // unreadable.
  if (!trust_.valid()) co_return true;
  if (trust_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) co_return trust_.get();
  // Only a call in the first moments after the start gets here.
  auto wait = [trust = trust_] { return trust.get(); };
  // Blocking on the future here would stall the event loop, so the wait is handed to the loader's
  // threads. The lambda copies the shared future and needs nothing from the client.
  const bool ok = co_await run_blocking<bool>(*loader_, std::move(wait));
  co_return ok;
}

void UpstreamClient::close_idle() {
  for (auto& c : idle_) c->close();
  // Idle connections hold slots, so these are given back together: with 5 open and 3 idle, 2
  // remain for the calls in progress. The minimum keeps the unsigned count from wrapping below
  // zero.
  open_ -= std::min(open_, idle_.size());
  idle_.clear();
  // The timers go too: at the service's stop the loop that owns them is about to be destroyed.
  for (auto& w : slot_waiters_) w->cancel();
  slot_waiters_.clear();
}

tw::expected<UpstreamClient::Target, UpstreamError> UpstreamClient::parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return failure(UpstreamFailure::invalid_address, "InvalidURL");
  const auto scheme = tw::text::ascii_lower(std::string(parsed->scheme()));
  if ((scheme != "https" && scheme != "http") || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return failure(UpstreamFailure::invalid_address, "InvalidURL");
  }
  Target t;
  t.tls = scheme == "https";
  // The resolver and TLS need an IPv6 host without brackets, while the Host header keeps them:
  // "[::1]:8080" gives host "::1" and host_header "[::1]:8080".
  t.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_address() : std::string(parsed->encoded_host());
  // A missing or empty port falls back to the scheme's default, so an address with and without
  // ":443" shares the same pool key under https.
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  return t;
}

asio::awaitable<tw::expected<std::unique_ptr<UpstreamClient::Connection>, UpstreamError>> UpstreamClient::take_slot(
    const std::string& key, std::optional<Clock::time_point> deadline) {
  using Out = tw::expected<std::unique_ptr<Connection>, UpstreamError>;
  // A fixed end point, not a length: a waiter that is woken and finds the slot gone again waits
  // for the rest of its time and no longer.
  const auto until = Clock::now() + before(settings_.pool_timeout, deadline);
  for (;;) {
    // A connection to this address that became free while waiting serves at once.
    if (auto idle = take_idle(key)) co_return Out(std::move(idle));
    if (open_ < settings_.max_connections) {
      // A null result means that a slot is reserved but no connection made. Counting before the
      // caller connects keeps parallel calls from passing max_connections while their connections
      // are still being set up.
      ++open_;
      co_return Out(nullptr);
    }
    if (!idle_.empty()) {
      // Full, but some of it idles for another address: the oldest idle connection makes room.
      idle_.front()->close();
      // open_ stays as it is: the closed connection's slot passes straight to the caller.
      idle_.pop_front();
      co_return Out(nullptr);
    }
    if (Clock::now() >= until) co_return Out(failure(UpstreamFailure::timeout, "PoolTimeout"));
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    timer->expires_at(until);
    slot_waiters_.push_back(timer);
    auto [ec] = co_await timer->async_wait(use_nothrow);
    (void)ec;
    // Expiry and cancellation are treated alike: the loop looks for a connection or slot once more
    // and only then checks the time. After close_idle the timer is no longer in the list and this
    // erases nothing.
    std::erase(slot_waiters_, timer);
  }
}

void UpstreamClient::give_slot() {
  if (open_ > 0) --open_;
  // Cancelling the timer wakes the longest-waiting call but reserves nothing for it; it competes
  // again in take_slot's loop.
  if (!slot_waiters_.empty()) slot_waiters_.front()->cancel();
}

// Walks from the oldest entry and closes stale ones of any key on the way, which frees their slots
// even when nothing matches. A connection handed out stays counted in open_, so its slot moves
// with it.
std::unique_ptr<UpstreamClient::Connection> UpstreamClient::take_idle(const std::string& key) {
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& c = *it;
    const bool stale = now - c->idle_since > settings_.idle_limit || !still_usable(c->tcp().socket());
    if (stale) {
      c->close();
      it = idle_.erase(it);
      give_slot();
      continue;
    }
    if (c->key == key) {
      auto taken = std::move(c);
      idle_.erase(it);
      return taken;
    }
    ++it;
  }
  return nullptr;
}

void UpstreamClient::keep_idle(std::unique_ptr<Connection> c) {
  c->idle_since = Clock::now();
  idle_.push_back(std::move(c));
  // A waiter for a slot may now take this connection's place.
  if (!slot_waiters_.empty()) slot_waiters_.front()->cancel();
}

asio::awaitable<tw::expected<std::unique_ptr<UpstreamClient::Connection>, UpstreamError>> UpstreamClient::connect(
    const Target& t, std::optional<Clock::time_point> deadline) {
  using Out = tw::expected<std::unique_ptr<Connection>, UpstreamError>;
  auto conn = std::make_unique<Connection>();
  conn->key = key_of(t.tls, t.host, t.port);

  // The caller must hold a slot already; connect neither takes nor returns one. Resolving and
  // connecting each get the full connect_timeout, so 30 s allows up to 60 s for both.
  tcp::resolver resolver(executor_);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer resolve_limit(executor_);
  resolve_limit.expires_after(before(settings_.connect_timeout, deadline));
  resolve_limit.async_wait([fired, &resolver](beast::error_code ec) {
    // Cancelling the timer after a timely answer also runs this handler, with an error; it must
    // leave then without touching the resolver or the flag.
    if (ec) return;
    *fired = true;
    resolver.cancel();
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, tcp::resolver::numeric_service, use_nothrow);
  resolve_limit.cancel();
  // Checked before the resolver's own error, since a cancelled lookup fails too and would be
  // reported as "ResolveError" instead of a time-out.
  if (*fired) co_return Out(failure(UpstreamFailure::timeout, "ConnectTimeout"));
  if (rec) co_return Out(failure(UpstreamFailure::network, "ResolveError"));

  if (t.tls) {
    // The TLS stream is made from the shared context, so the trust anchors have to be in it first.
    if (!co_await trust_loaded()) co_return Out(failure(UpstreamFailure::network, "TLSError"));
    conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor_, *tls_);
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(executor_);
  }
  auto& lowest = conn->tcp();
  lowest.expires_after(before(settings_.connect_timeout, deadline));
  auto [cec, ep] = co_await lowest.async_connect(endpoints, use_nothrow);
  (void)ep;
  if (cec) co_return Out(phase_failure(cec, "Connect"));
  beast::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if (t.tls) {
    // Has to come before the handshake, in which the settings for this host name take effect.
    if (!tw::tls::prepare_client_stream(*conn->secure, t.host)) {
      co_return Out(failure(UpstreamFailure::network, "TLSError"));
    }
    lowest.expires_after(before(settings_.tls_timeout, deadline));
    auto [hec] = co_await conn->secure->async_handshake(ssl::stream_base::client, use_nothrow);
    if (hec) co_return Out(phase_failure(hec, "TLSHandshake"));
  }
  lowest.expires_never();
  co_return Out(std::move(conn));
}

asio::awaitable<tw::expected<UpstreamResponse, UpstreamError>> UpstreamClient::post_json(
    std::string url, std::string bearer, std::string body, std::optional<Clock::time_point> deadline) {
  auto parsed = parse_target(url);
  if (!parsed) co_return Reply(tw::unexpected(parsed.error()));
  const Target t = std::move(*parsed);

  Request req{http::verb::post, t.target, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::authorization, "Bearer " + bearer);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  req.keep_alive(true);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment of the body. The
  // request is built once, outside the loop, and a retry sends the same one.
  req.prepare_payload();

  const std::string key = key_of(t.tls, t.host, t.port);
  for (int attempt = 0;; ++attempt) {
    auto slot = co_await take_slot(key, deadline);
    if (!slot) {
      // Once the caller's deadline has passed it is reported as such, whichever shorter phase
      // limit it showed up in; the same check follows connect and exchange.
      if (deadline && Clock::now() >= *deadline) co_return Reply(failure(UpstreamFailure::deadline, "Deadline"));
      co_return Reply(tw::unexpected(slot.error()));
    }
    std::unique_ptr<Connection> conn = std::move(*slot);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await connect(t, deadline);
      if (!made) {
        give_slot();
        if (deadline && Clock::now() >= *deadline) co_return Reply(failure(UpstreamFailure::deadline, "Deadline"));
        co_return Reply(tw::unexpected(made.error()));
      }
      conn = std::move(*made);
    }
    ExchangeOutcome out;
    if (conn->secure) {
      out = co_await exchange(*conn->secure, conn->tcp(), req, settings_, deadline);
    } else {
      out = co_await exchange(*conn->plain, conn->tcp(), req, settings_, deadline);
    }
    // The connection is settled before any return below, so success, failure and retry alike leave
    // the slot either with an idle connection or free.
    if (out.reply && out.keep) {
      keep_idle(std::move(conn));
    } else {
      conn->close();
      conn.reset();
      give_slot();
    }
    if (!out.reply && deadline && Clock::now() >= *deadline) {
      co_return Reply(failure(UpstreamFailure::deadline, "Deadline"));
    }
    // A kept-alive connection that failed before the request was written goes once more on a new
    // connection. Once written, a request is never sent again: the model call may have run and
    // been paid for.
    if (!out.reply && reused && !out.sent && attempt == 0 && out.reply.error().kind == UpstreamFailure::network) {
      continue;
    }
    co_return std::move(out.reply);
  }
}

}  // namespace tw::sidecar_service
