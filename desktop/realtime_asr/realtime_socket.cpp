/*
 * Opens a websocket client connection, plain or over TLS, and exchanges messages on it within time
 * limits. Connecting goes through name lookup, TCP, TLS and the websocket handshake, and starts
 * over with a new stream for each redirect followed. The operations are asynchronous, but their
 * handlers run only while a caller waits in `run_until`, so the shared flags need no lock as long
 * as one thread at a time uses the socket. `broken` and `close_received` carry the connection's
 * end from the call that notices it to later reads and writes.
 */
#include "desktop/realtime_asr/detail/realtime_socket.hpp"

#include <exception>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "common/text.hpp"
#include "common/tls_client.hpp"

namespace tw::realtime_asr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Counts redirects followed, not connections: hops 0 to 2 may redirect, and a redirect answered at
// hop 3, the fourth connection, is an error.
constexpr int kMaxRedirects = 3;
constexpr auto kCleanupLimit = std::chrono::seconds(1);

SteadyTime after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct Target {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string resource;  // path and query
};

// Splits an address into what the TCP, TLS and HTTP steps each need, or fails on a scheme, host or
// port that cannot be used. A wss address with path /a, query b=1 and no port gives port 443 and
// resource "/a?b=1".
Result<Target> target_of(const boost::urls::url& url) {
  Target t;
  t.scheme = text::ascii_lower(url.scheme());
  if (t.scheme != "ws" && t.scheme != "wss") return fail("unsupported websocket scheme");
  t.host = url.host_address();
  if (t.host.empty()) return fail("websocket address has no host");
  if (url.has_port()) {
    if (url.port_number() == 0) return fail("websocket address has an invalid port");
    t.port = url.port_number();
  } else {
    t.port = t.scheme == "wss" ? 443 : 80;
  }
  // Taken as written, so IPv6 brackets stay and the port appears only if the address spelled it
  // out; `host` and `port` above are the forms used for connecting.
  t.host_header = std::string(url.encoded_host_and_port());
  t.resource = std::string(url.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (url.has_query()) t.resource += "?" + std::string(url.encoded_query());
  return t;
}

// Compares the effective port, so under wss an address without a port matches the same one with
// port 443. Host case does not matter.
bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && text::ascii_lower(a.host) == text::ascii_lower(b.host) && a.port == b.port;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Judges the spelling alone, with no name lookup: "localhost" in any case and a loopback IP
// literal, bracketed or not, pass, while another name fails to parse as an address and gives
// false. The addresses a name resolves to are checked in `connect_tcp`.
bool is_loopback_host(std::string_view host) {
  if (text::ascii_lower(host) == "localhost") return true;
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  error_code ec;
  const auto address = asio::ip::make_address(bare, ec);
  return !ec && address.is_loopback();
}

// The part of a connection that does not depend on TLS. The io_context sits in the base so that it
// is built before the derived stream that uses it and destroyed after it.
struct RealtimeSocket::Impl {
  asio::io_context ioc;
  std::chrono::milliseconds receive_timeout{260};
  std::chrono::milliseconds send_timeout{12000};
  bool broken = false;
  // What a read reports once the connection is broken.
  std::string broken_reason = "connection broken";

  virtual ~Impl() = default;
  virtual Status write(std::string_view data, bool binary) = 0;
  virtual ReadOutcome read() = 0;

  // Runs handlers until `done` is set or the deadline passes. What is ready at the deadline still
  // runs, so that a late wake-up never turns data already received into a timeout.
  template <class Done>
  bool run_until(const Done& done, SteadyTime deadline) {
    while (!done()) {
      if (ioc.stopped()) ioc.restart();
      if (std::chrono::steady_clock::now() >= deadline) {
        ioc.poll();
        return done();
      }
      // Runs one handler at a time, so `done` is tested after each. The handler may belong to
      // another operation, such as a read still pending while a write is waited for.
      ioc.run_one_until(deadline);
    }
    return true;
  }
  bool run_until(const bool& flag, SteadyTime deadline) {
    return run_until([&flag] { return flag; }, deadline);
  }
};

namespace {

template <class Next>
struct StreamImpl final : RealtimeSocket::Impl {
  std::unique_ptr<ssl::context> tls;  // before the stream, which refers to it
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  // True from the start of a read until its result is taken, including the time between a `read`
  // that timed out and the next one.
  bool reading = false;
  bool read_done = false;
  error_code read_ec;
  // Set when the provider's close frame arrives, before the closing handshake has run its course.
  bool close_received = false;
  std::string write_buffer;
  bool write_done = true;
  error_code write_ec;

  static constexpr bool kTls = std::is_same_v<Next, ssl::stream<tcp::socket>>;

  StreamImpl() requires(!kTls) : ws(ioc) {}
  explicit StreamImpl(std::unique_ptr<ssl::context> context) requires(kTls) : tls(std::move(context)), ws(ioc, *tls) {}

  ~StreamImpl() override {
    close_socket();
    // Aborted handlers refer to this object's flags: let them run while it still exists.
    ioc.restart();
    ioc.poll();
  }

  // Cuts the TCP connection without sending a websocket close frame. Pending operations end with
  // an error; errors here are ignored because the socket may be unconnected or closed already.
  void close_socket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Closes the socket after a missed deadline and collects the aborted operation.
  void abandon(const bool& done) {
    // The handler still refers to `done`, often a local of the caller, so closing first makes the
    // operation fail quickly and the wait gives its handler time to run before the caller returns.
    close_socket();
    run_until(done, after(kCleanupLimit));
    broken = true;
  }

  Status write(std::string_view data, bool binary) override {
    if (broken) return fail("connection broken");
    // As on a blocking socket, writes after the provider's close go out unnoticed and the next
    // read reports the close.
    if (close_received) return {};
    // The message and the completion live in the object: a write overtaken by the provider's close
    // completes after this call has returned.
    write_buffer.assign(data);
    // No earlier write can still be using the buffer: one left unfinished implies a received
    // close, which returned above, or a timeout, which set `broken`.
    write_done = false;
    ws.binary(binary);
    ws.async_write(asio::buffer(write_buffer), [this](error_code e, std::size_t) {
      write_done = true;
      write_ec = e;
    });
    if (!run_until([this] { return write_done || close_received; }, after(send_timeout))) {
      // Part of the frame may be out already, so the stream cannot carry another message and the
      // socket is closed.
      abandon(write_done);
      return fail("write timed out");
    }
    // Only a close frame gets here with the write unfinished; the next `read` reports it.
    if (!write_done) return {};
    if (write_ec) {
      broken = true;
      return fail(write_ec.message());
    }
    return {};
  }

  ReadOutcome read() override {
    // Tested before `broken`, so a provider's close is still reported as such, on later calls too,
    // even if a write has failed since.
    if (close_received) return {ReadKind::close, {}};
    if (broken) return {ReadKind::error, broken_reason};
    // A read that timed out stays pending and is taken up again here. With the default 260 ms, a
    // message arriving 400 ms after the first call gives one timeout, then is returned about 140
    // ms into the second call if that follows at once.
    if (!reading) {
      reading = true;
      read_done = false;
      buffer.clear();
      ws.async_read(buffer, [this](error_code e, std::size_t) {
        read_done = true;
        read_ec = e;
      });
    }
    if (!run_until([this] { return read_done || close_received; }, after(receive_timeout))) {
      return {ReadKind::timeout, "would block"};
    }
    if (close_received) return {ReadKind::close, {}};
    reading = false;
    if (read_ec == websocket::error::closed) {
      broken = true;
      return {ReadKind::close, {}};
    }
    if (read_ec) {
      broken = true;
      broken_reason = read_ec.message();
      // The system's own connection timeout, which ends the connection; `ReadKind::timeout` above
      // only means that nothing has come yet.
      if (read_ec == boost::asio::error::timed_out) return {ReadKind::timed_out, broken_reason};
      return {ReadKind::error, broken_reason};
    }
    return {ws.got_text() ? ReadKind::text : ReadKind::binary, beast::buffers_to_string(buffer.data())};
  }

  // Lookup and connect share the caller's deadline, so a slow lookup leaves less time for
  // connecting.
  Status connect_tcp(const Target& target, SteadyTime deadline) {
    tcp::resolver resolver(ioc);
    bool resolved = false;
    error_code rec;
    tcp::resolver::results_type results;
    resolver.async_resolve(target.host, std::to_string(target.port), [&](error_code e, tcp::resolver::results_type r) {
      resolved = true;
      rec = e;
      results = std::move(r);
    });
    if (!run_until(resolved, deadline)) {
      resolver.cancel();
      run_until(resolved, after(kCleanupLimit));
      return fail("name lookup timed out");
    }
    if (rec) return fail(rec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      // A plain socket must stay on this machine whatever the name resolves to.
      if (target.scheme == "ws" && !entry.endpoint().address().is_loopback()) continue;
      endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) return fail("plain ws:// is only allowed to a loopback address");
    bool connected = false;
    error_code cec;
    asio::async_connect(beast::get_lowest_layer(ws), endpoints, [&](error_code e, const tcp::endpoint&) {
      connected = true;
      cec = e;
    });
    if (!run_until(connected, deadline)) {
      abandon(connected);
      return fail("connect timed out");
    }
    if (cec) return fail(cec.message());
    return {};
  }

  Status tls_handshake(const Target& target, SteadyTime deadline) {
    if constexpr (kTls) {
      auto& stream = ws.next_layer();
      if (!tw::tls::prepare_client_stream(stream, target.host)) return fail("TLS server name could not be set");
      bool done = false;
      error_code ec;
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
        done = true;
        ec = e;
      });
      if (!run_until(done, deadline)) {
        abandon(done);
        return fail("TLS handshake timed out");
      }
      if (ec) return fail("TLS handshake failed: " + ec.message());
    }
    return {};
  }

  // The websocket handshake; a redirect's Location is handed back instead of a connection.
  Result<std::optional<std::string>> ws_handshake(const Target& target, const std::vector<http::Header>& headers,
                                                  std::chrono::milliseconds limit, std::size_t max_message) {
    ws.auto_fragment(false);
    ws.read_message_max(max_message);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // `set` replaces a field of the same name. Credential headers come last in the list, so they
      // win over plain ones.
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type response;
    bool done = false;
    error_code ec;
    ws.async_handshake(response, target.host_header, target.resource, [&](error_code e) {
      done = true;
      ec = e;
    });
    if (!run_until(done, after(limit))) {
      abandon(done);
      return fail("websocket handshake timed out");
    }
    if (!ec) {
      // A close is known as soon as its frame arrives: the closing handshake that follows may
      // wait on the provider, and reads and writes must not.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) close_received = true;
      });
      return std::optional<std::string>();
    }
    const unsigned status = response.result_int();
    // Beast reports an answer other than 101 as declined. A redirect without a Location falls
    // through to the failure below.
    if (ec == websocket::error::upgrade_declined && is_redirect(status)) {
      const auto location = response.find(beast::http::field::location);
      if (location != response.end() && !location->value().empty()) {
        return std::optional<std::string>(std::string(location->value()));
      }
    }
    std::string text = "websocket handshake failed: " + ec.message();
    if (status != 0) text += " (HTTP " + std::to_string(status) + ")";
    return fail(text);
  }
};

using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<ssl::stream<tcp::socket>>;

Result<std::unique_ptr<ssl::context>> make_tls_context(const ConnectionSettings& settings) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  tw::tls::set_client_options(*context);
  error_code ec;
  const std::optional<std::string> ca_file =
      settings.trust_anchors ? std::optional<std::string>(settings.trust_anchors->string()) : std::nullopt;
  tw::tls::load_client_trust(*context, ca_file, ec);
  if (ec) return fail("TLS trust anchors could not be loaded: " + ec.message());
  return context;
}

// The next address of a redirect, which must stay a websocket address and never fall from wss
// to ws.
Result<boost::urls::url> redirect_target(const boost::urls::url& from, std::string_view location) {
  // The Location may be relative: /b received from /a leads to /b on the same host and port.
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) return fail("redirect to an invalid address");
  boost::urls::url next;
  auto resolved = boost::urls::resolve(from, *reference, next);
  if (!resolved) return fail("redirect to an invalid address");
  std::string scheme = text::ascii_lower(next.scheme());
  // Servers may name the HTTP scheme of a websocket endpoint. Mapping it first means the wss to ws
  // check below also catches a fall from wss to http.
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss") return fail("redirect to a scheme other than ws or wss");
  if (text::ascii_lower(from.scheme()) == "wss" && scheme == "ws") return fail("redirect from wss to ws refused");
  next.set_scheme(scheme);
  return next;
}

}  // namespace

// Defined here, like the moves and the destructor below, because the owning pointer needs the full
// `Impl` to destroy it. A moved-from socket has no `Impl` and may only be assigned to or
// destroyed.
RealtimeSocket::RealtimeSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealtimeSocket::RealtimeSocket(RealtimeSocket&&) noexcept = default;
RealtimeSocket& RealtimeSocket::operator=(RealtimeSocket&&) noexcept = default;
RealtimeSocket::~RealtimeSocket() = default;

Result<RealtimeSocket> RealtimeSocket::connect(const boost::urls::url& address, const HandshakeHeaders& headers,
                                               const ConnectionSettings& settings) {
  try {
    boost::urls::url current = address;
    auto first = target_of(current);
    if (!first) return fail(first.error());
    // Fixed before the loop: every hop is compared with the first address, not the previous one,
    // so a redirect back to it gets the credentials again.
    const Target origin = *first;
    for (int hop = 0;; ++hop) {
      auto target = target_of(current);
      if (!target) return fail(target.error());
      // Checked on every hop, so a redirect cannot lead to a plain connection to another host.
      if (target->scheme == "ws" && !is_loopback_host(target->host)) {
        return fail("plain ws:// is only allowed to a loopback address");
      }
      std::vector<http::Header> sent = headers.plain;
      // Credentials go only to the origin they were given for.
      if (same_origin(*target, origin)) sent.insert(sent.end(), headers.credential.begin(), headers.credential.end());

      const SteadyTime deadline = after(settings.connect_timeout);
      std::optional<std::string> location;
      std::unique_ptr<Impl> impl;
      const auto attempt = [&](auto& stream_impl) -> Status {
        if (auto s = stream_impl.connect_tcp(*target, deadline); !s) return s;
        if (auto s = stream_impl.tls_handshake(*target, deadline); !s) return s;
        auto handshake = stream_impl.ws_handshake(*target, sent, settings.handshake_timeout, settings.max_message);
        if (!handshake) return fail(handshake.error());
        location = std::move(*handshake);
        return {};
      };
      if (target->scheme == "wss") {
        auto context = make_tls_context(settings);
        if (!context) return fail(context.error());
        auto tls = std::make_unique<TlsImpl>(std::move(*context));
        if (auto s = attempt(*tls); !s) return fail(s.error());
        impl = std::move(tls);
      } else {
        auto plain = std::make_unique<PlainImpl>();
        if (auto s = attempt(*plain); !s) return fail(s.error());
        impl = std::move(plain);
      }
      // No Location means connected. Otherwise `impl` goes out of scope at the end of this turn,
      // which closes the redirecting connection before the next one opens.
      if (!location) return RealtimeSocket(std::move(impl));
      if (hop >= kMaxRedirects) return fail("too many redirects");
      auto next = redirect_target(current, *location);
      if (!next) return fail(next.error());
      current = std::move(*next);
    }
  } catch (const std::exception& e) {
    return fail(std::string("websocket client failed: ") + e.what());
  }
}

void RealtimeSocket::set_receive_timeout(std::chrono::milliseconds t) { impl_->receive_timeout = t; }
void RealtimeSocket::set_send_timeout(std::chrono::milliseconds t) { impl_->send_timeout = t; }
Status RealtimeSocket::send_text(std::string_view data) { return impl_->write(data, false); }
Status RealtimeSocket::send_binary(std::string_view data) { return impl_->write(data, true); }
ReadOutcome RealtimeSocket::read() { return impl_->read(); }

}  // namespace tw::realtime_asr
