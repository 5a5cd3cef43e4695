// An OpenAI-compatible endpoint on loopback for the load test: every POST gets the same chat
// completion at once, over kept-alive connections, on one thread.
//
//   bench_sidecar_upstream PORT

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/async.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tw::use_nothrow;

namespace {

// Long enough to keep the fidelity check's length rule satisfied for the benchmark's text.
const std::string kAnswer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"明天上午10点在三楼会议室开会，讨论第3季度的预算，预计持续90分钟。"},"finish_reason":"stop"}]})";

// Owns its socket, so any co_return closes the connection as the coroutine's frame is destroyed.
asio::awaitable<void> session(tcp::socket socket) {
  // Kept across requests because a read can take in bytes beyond the current message; the next
  // pass parses those first.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(socket, buffer, req, use_nothrow);
    (void)rn;
    // A client closing between requests also arrives here as an error (end of stream), so this is
    // the usual way out.
    if (rec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = kAnswer;
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it has to follow the body assignment; on a
    // kept-alive connection the client needs that length to find the end of the answer.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, use_nothrow);
    (void)wn;
    if (wec || !req.keep_alive()) co_return;
  }
}

// Holds the acceptor by reference, so the caller must keep it alive while this loop runs.
asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    // Turns off Nagle's algorithm so small answers are not held back; passing ec keeps a failure
    // from throwing, and the connection is served regardless.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Stopping makes run() return with sessions still suspended; their frames are destroyed with the
  // io_context.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
  return 0;
}
