/*
 * Performs one HTTP/1.1 exchange and blocks the caller until it is over. fetch checks the request,
 * then runs the run_fetch coroutine on its own io_context until the total deadline. The two share
 * a Progress object: run_fetch records how far it got, and fetch turns that record into a Response
 * or an Error once the loop has stopped. A failure before the headers are in becomes an Error,
 * while one after them still yields a Response whose body_state tells what became of the body.
 */
#include "common/http_client.hpp"
#include "common/async.hpp"

// g++ 12 reports a false mismatch between the coroutine frame's operator new and delete inside
// Asio's awaitable machinery; the frames are allocated and freed by the same Asio functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <exception>
#include <memory>

namespace tw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {


bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes above 0x7f must pass
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// What the call has reached so far; read by the caller when the deadline stops the loop.
struct Progress {
  bool finished = false;
  // Once true, the status and headers in response can be used even if the body never arrives.
  bool header_done = false;
  Response response;
  std::optional<Error> error;
};

Error make_error(ErrorKind kind, const boost::system::error_code& ec) {
  return Error{kind, ec.message()};
}

asio::awaitable<void> run_fetch(Request req, Options opt, Clock::time_point deadline,
                                std::shared_ptr<Progress> progress) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  // A literal IP address parses here and skips name resolution. The stream's timer does not cover
  // the resolver, so a slow lookup is bounded by run_until in fetch.
  auto address = asio::ip::make_address(req.host, aec);
  if (!aec) {
    endpoints.emplace_back(address, req.port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(req.host, std::to_string(req.port), use_nothrow);
    if (rec) {
      progress->error = make_error(ErrorKind::connect, rec);
      progress->finished = true;
      co_return;
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  stream.expires_after(opt.connect_timeout);
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_nothrow);
  (void)ep;
  if (cec) {
    progress->error = make_error(cec == beast::error::timeout ? ErrorKind::timeout : ErrorKind::connect, cec);
    progress->finished = true;
    co_return;
  }

  bhttp::request<bhttp::string_body> message;
  message.method_string(req.method);
  message.target(req.target);
  message.version(11);
  message.set(bhttp::field::host,
              req.host_header.empty() ? req.host + ":" + std::to_string(req.port) : req.host_header);
  message.set(bhttp::field::connection, "close");
  for (const auto& h : req.headers) message.insert(h.name, h.value);
  // An empty POST or PUT still goes through prepare_payload, which then declares Content-Length:
  // 0.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    message.body() = req.body;
    message.prepare_payload();
  }

  // Replaces the connect timeout; from here on the write and both reads share the total deadline.
  stream.expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, message, use_nothrow);
  (void)wn;
  if (wec) {
    progress->error = make_error(wec == beast::error::timeout ? ErrorKind::timeout : ErrorKind::transport, wec);
    progress->finished = true;
    co_return;
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The parser's default body limit would turn a large Content-Length into an error while the
  // header is being read, so it is lifted until the check against max_body below can report
  // too_large.
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow);
  (void)hn;
  if (hec) {
    progress->error = make_error(hec == beast::error::timeout ? ErrorKind::timeout : ErrorKind::transport, hec);
    progress->finished = true;
    co_return;
  }
  // Filled in place rather than at the end, so that fetch still finds the status and headers if
  // the deadline cuts off the body.
  Response& response = progress->response;
  const auto& header = parser.get();
  response.status = header.result_int();
  for (const auto& field : header) {
    response.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  if (auto length = parser.content_length()) response.content_length = *length;
  progress->header_done = true;

  // With max_body at 1000, a declared length of 1001 ends here without reading the body, while
  // 1000 goes on. A body without a declared length is stopped by the parser limit set next.
  if (response.content_length && *response.content_length > opt.max_body) {
    response.body_state = BodyState::too_large;
    progress->finished = true;
    co_return;
  }
  parser.body_limit(static_cast<std::uint64_t>(opt.max_body));
  if (!parser.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
    (void)bn;
    if (bec == bhttp::error::body_limit) {
      response.body_state = BodyState::too_large;
      progress->finished = true;
      co_return;
    }
    if (bec) {
      response.body_state = BodyState::failed;
      progress->finished = true;
      co_return;
    }
  }
  response.body = std::move(parser.get().body());
  response.body_state = BodyState::complete;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  progress->finished = true;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

expected<Response, Error> fetch(const Request& request, const Options& options) {
  if (request.host.empty() || request.target.empty() || request.target.front() != '/') {
    return unexpected(Error{ErrorKind::invalid_request, "invalid request"});
  }
  auto progress = std::make_shared<Progress>();
  const auto deadline = Clock::now() + options.total_timeout;
  try {
    asio::io_context ioc;
    asio::co_spawn(ioc, run_fetch(request, options, deadline, progress), [](std::exception_ptr) {});
    ioc.run_until(deadline);
    ioc.stop();
  } catch (const std::exception& e) {
    // With the headers already in, an exception is not reported as such; the code below returns
    // the response instead.
    if (!progress->finished && !progress->header_done) {
      return unexpected(Error{ErrorKind::transport, e.what()});
    }
  }
  // The loop stopped before run_fetch did. With headers in hand the body counts as failed; without
  // them the whole call is a timeout.
  if (!progress->finished) {
    if (progress->header_done) {
      progress->response.body_state = BodyState::failed;
      return std::move(progress->response);
    }
    return unexpected(Error{ErrorKind::timeout, "timed out"});
  }
  if (progress->error) return unexpected(*progress->error);
  return std::move(progress->response);
}

}  // namespace tw::http
