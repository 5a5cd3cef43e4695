/*
 * Offers blocking WebSocket calls on top of Beast's asynchronous ones. Each operation goes through
 * `drive`, which runs the private `io_context` on the calling thread until the operation ends or
 * stalls. `connect` opens the TCP socket, does the handshake and hands the finished state to the
 * client object. A failed or stalled read or write marks the connection broken, and later calls
 * then fail at once with `closed`.
 */
#include "common/websocket_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <functional>

namespace tw::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// `ioc` is declared before `ws` because the stream is built on it and has to be destroyed first.
struct BlockingClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::chrono::milliseconds io_limit{5000};
  bool broken = false;

  // Errors are ignored, so calling this on a socket that is unconnected or already closed does no
  // harm.
  void close_socket() {
    error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
  }

  // Runs one asynchronous operation to its end. When no handler runs for `limit` (nothing was
  // read or written), the socket is closed and the operation ends as timed out.
  error_code drive(std::chrono::milliseconds limit,
                   const std::function<void(std::function<void(error_code)>)>& start, bool& timed_out) {
    timed_out = false;
    bool done = false;
    error_code result;
    // A context that ran out of work in the previous operation stays stopped, and would run
    // nothing without this.
    ioc.restart();
    start([&done, &result](error_code ec) {
      done = true;
      result = ec;
    });
    while (!done) {
      // The limit applies to each wait, not to the whole operation: with 5000 ms, a transfer that
      // runs a handler every 4 seconds can go on far longer.
      std::size_t ran = ioc.run_one_for(limit);
      if (done) break;
      if (ran == 0) {
        timed_out = true;
        close_socket();
        ioc.restart();
        // Closing the socket cancels the pending operation, but its handler still has to run here:
        // it writes to `done` and `result` on this stack frame, and the operation may be using the
        // caller's buffer.
        while (!done && ioc.run_one() != 0) {
        }
        break;
      }
    }
    // The context ran out of work without the completion handler being called.
    if (!done) return asio::error::operation_aborted;
    return result;
  }
};

BlockingClient::BlockingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockingClient::BlockingClient(BlockingClient&&) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&&) noexcept = default;
BlockingClient::~BlockingClient() {
  // A moved-from client has no `impl_`.
  if (impl_) impl_->close_socket();
}

expected<BlockingClient, Error> BlockingClient::connect(const ConnectOptions& options) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->io_limit = options.io_limit;
    error_code aec;
    // Accepts a literal IP address only; host names are not resolved here.
    auto address = asio::ip::make_address(options.address, aec);
    if (aec) return unexpected(Error{ErrorKind::connect, aec.message()});
    tcp::endpoint endpoint(address, options.port);

    bool timed_out = false;
    error_code ec = impl->drive(
        options.connect_timeout,
        [&](std::function<void(error_code)> done) {
          impl->ws.next_layer().async_connect(endpoint, [done](error_code e) { done(e); });
        },
        timed_out);
    // Tested before `ec`, since a timed-out operation normally also ends with an error, that of
    // its cancellation.
    if (timed_out) return unexpected(Error{ErrorKind::connect, "connect timed out"});
    if (ec) return unexpected(Error{ErrorKind::connect, ec.message()});

    // Sends each message as one frame instead of splitting it.
    impl->ws.auto_fragment(false);
    impl->ws.read_message_max(options.max_message);
    // The decorator is stored in the stream and outlives this call, so it holds its own copy of
    // the headers. `set` replaces a field of the same name, so the last duplicate wins.
    auto headers = options.headers;
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type response;
    ec = impl->drive(
        options.io_limit,
        [&](std::function<void(error_code)> done) {
          impl->ws.async_handshake(response, options.host_header, options.target,
                                   [done](error_code e) { done(e); });
        },
        timed_out);
    if (timed_out) return unexpected(Error{ErrorKind::timeout, "handshake timed out"});
    if (ec) {
      std::string text = ec.message();
      // Adds the server's status when it declines the upgrade, for example " (HTTP 401)".
      if (response.result_int() != 0) text += " (HTTP " + std::to_string(response.result_int()) + ")";
      return unexpected(Error{ErrorKind::handshake, text});
    }
    return BlockingClient(std::move(impl));
  } catch (const std::exception& e) {
    return unexpected(Error{ErrorKind::transport, e.what()});
  }
}

expected<void, Error> BlockingClient::send_text(std::string_view text) {
  if (!impl_ || impl_->broken) return unexpected(Error{ErrorKind::closed, "connection broken"});
  try {
    impl_->ws.text(true);
    bool timed_out = false;
    error_code ec = impl_->drive(
        impl_->io_limit,
        [&](std::function<void(error_code)> done) {
          // The buffer only points at `text`, which is enough because `drive` does not return
          // while the write is pending.
          impl_->ws.async_write(asio::buffer(text.data(), text.size()),
                                [done](error_code e, std::size_t) { done(e); });
        },
        timed_out);
    if (timed_out || ec) {
      // A write that stopped part-way may have left an incomplete frame on the wire, so the stream
      // cannot be used again.
      impl_->broken = true;
      if (timed_out) return unexpected(Error{ErrorKind::timeout, "write made no progress"});
      return unexpected(Error{ec == websocket::error::closed ? ErrorKind::closed : ErrorKind::transport,
                              ec.message()});
    }
    return {};
  } catch (const std::exception& e) {
    impl_->broken = true;
    return unexpected(Error{ErrorKind::transport, e.what()});
  }
}

expected<Message, Error> BlockingClient::read() {
  if (!impl_ || impl_->broken) return unexpected(Error{ErrorKind::closed, "connection broken"});
  try {
    beast::flat_buffer buffer;
    bool timed_out = false;
    // A peer that stays silent for `io_limit` ends the connection: the timeout closes the socket,
    // and waiting again means connecting again.
    error_code ec = impl_->drive(
        impl_->io_limit,
        [&](std::function<void(error_code)> done) {
          impl_->ws.async_read(buffer, [done](error_code e, std::size_t) { done(e); });
        },
        timed_out);
    if (timed_out || ec) {
      impl_->broken = true;
      if (timed_out) return unexpected(Error{ErrorKind::timeout, "read made no progress"});
      return unexpected(Error{ec == websocket::error::closed ? ErrorKind::closed : ErrorKind::transport,
                              ec.message()});
    }
    Message message;
    // Describes the message just read, so it is asked before another read can start.
    message.kind = impl_->ws.got_text() ? MessageKind::text : MessageKind::binary;
    message.data = beast::buffers_to_string(buffer.data());
    return message;
  } catch (const std::exception& e) {
    impl_->broken = true;
    return unexpected(Error{ErrorKind::transport, e.what()});
  }
}

bool BlockingClient::broken() const { return !impl_ || impl_->broken; }

// Ends the connection without a WebSocket closing handshake. Repeated calls have no further
// effect.
void BlockingClient::drop() {
  if (!impl_) return;
  impl_->close_socket();
  impl_->broken = true;
}

}  // namespace tw::ws
