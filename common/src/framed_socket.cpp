/*
 * Sends one request over a local stream socket and reads one reply, each preceded by its length as
 * a big-endian 32-bit number. exchange connects, writes, then reads header and body in turn, and
 * each early end fills in an outcome and leaves through finish. A timer started before the connect
 * covers the whole run; when it fires it closes the socket, which makes the pending step fail.
 * Coroutine and timer handler share a Connection, whose timed_out flag tells finish that the
 * deadline was the real cause.
 */
#include "common/framed_socket.hpp"
#include "common/async.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tw::framed {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

// Highest byte first: 258 becomes 0, 0, 1, 2.
std::array<unsigned char, kHeaderBytes> encode_length(std::uint32_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

std::uint32_t decode_length(const unsigned char* header) {
  // Widened before shifting, as a byte of 128 or more shifted by 24 would otherwise reach the sign
  // bit of int.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

namespace {

// Shared between the exchange and its deadline timer: the timer's handler may run after the
// coroutine has finished, so it must not touch the coroutine's frame.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  local_socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

Exchange finish(Connection& c, Exchange result) {
  boost::system::error_code ignored;
  c.timer.cancel();
  c.socket.shutdown(local_socket::shutdown_both, ignored);
  c.socket.close(ignored);
  // After a timeout the step that was cut off reports an ordinary connect, write or read error.
  // That result is dropped, byte counts included, in favour of a fresh one.
  if (c.timed_out) {
    Exchange t;
    t.outcome = Outcome::timed_out;
    return t;
  }
  return result;
}

}  // namespace

asio::awaitable<Exchange> exchange(std::string socket_path, std::string request,
                                   std::size_t max_reply_bytes,
                                   std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(ex);
  c->timer.expires_after(deadline);
  // Capturing c by value keeps the Connection alive until the handler has run, even when the
  // exchange ended first.
  c->timer.async_wait([c](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the exchange ended in time
    c->timed_out = true;
    boost::system::error_code ignored;
    c->socket.cancel(ignored);
    c->socket.close(ignored);
  });

  Exchange r;
  asio::local::stream_protocol::endpoint endpoint;
  try {
    // The constructor throws when the path doesn't fit a socket address; this becomes a failed
    // connect, not an exception for the caller.
    endpoint = asio::local::stream_protocol::endpoint(socket_path);
  } catch (const std::exception&) {
    r.outcome = Outcome::connect_failed;
    r.error = asio::error::name_too_long;
    co_return finish(*c, std::move(r));
  }
  {
    auto [ec] = co_await c->socket.async_connect(endpoint, use_nothrow);
    if (ec) {
      r.outcome = Outcome::connect_failed;
      r.error = ec;
      co_return finish(*c, std::move(r));
    }
  }
  {
    auto header = encode_length(static_cast<std::uint32_t>(request.size()));
    // Header and request go out in one gathered write without being copied together; both live in
    // the coroutine's frame until the write completes.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(request)};
    auto [ec, n] = co_await asio::async_write(c->socket, buffers, use_nothrow);
    (void)n;
    if (ec) {
      r.outcome = Outcome::write_failed;
      r.error = ec;
      co_return finish(*c, std::move(r));
    }
  }
  std::array<unsigned char, kHeaderBytes> header{};
  {
    auto [ec, n] = co_await asio::async_read(c->socket, asio::buffer(header), use_nothrow);
    if (ec) {
      // The peer closed before the header was complete: after 2 bytes, received_bytes is 2 and
      // declared_bytes is the header's size.
      if (ec == asio::error::eof) {
        r.outcome = Outcome::header_truncated;
        r.declared_bytes = kHeaderBytes;
        r.received_bytes = static_cast<std::int64_t>(n);
      } else {
        r.outcome = Outcome::read_failed;
        r.error = ec;
      }
      co_return finish(*c, std::move(r));
    }
  }
  const std::uint32_t length = decode_length(header.data());
  r.declared_bytes = length;
  // Checked before the body is allocated, so the declared length can't make the buffer larger than
  // the caller's limit.
  if (length > max_reply_bytes) {
    r.outcome = Outcome::size_exceeded;
    r.received_bytes = 0;
    co_return finish(*c, std::move(r));
  }
  std::string body(length, '\0');
  {
    auto [ec, n] = co_await asio::async_read(c->socket, asio::buffer(body), use_nothrow);
    if (ec) {
      if (ec == asio::error::eof) {
        r.outcome = Outcome::body_truncated;
        r.received_bytes = static_cast<std::int64_t>(n);
      } else {
        r.outcome = Outcome::read_failed;
        r.error = ec;
      }
      co_return finish(*c, std::move(r));
    }
  }
  r.received_bytes = length;
  r.body = std::move(body);
  co_return finish(*c, std::move(r));
}

}  // namespace tw::framed
