#pragma once
// A small blocking HTTP/1.1 client for plain HTTP on loopback and local networks. Each call opens
// one connection, sends one request and reads one response; redirects are never followed. The
// kind of a failure (connecting, timing out, anything else) is kept apart so that callers can tell
// "nobody answered" from "something answered wrongly".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace tw::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string host;  // the address connected to: a numeric address or a name
  std::uint16_t port = 80;
  std::string target = "/";
  std::string host_header;  // empty: "host:port"
  std::vector<Header> headers;
  std::string body;
};

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  // From the start of the call to the last byte of the body.
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_body = 8 * 1024 * 1024;
};

enum class ErrorKind { invalid_request, connect, timeout, transport };

// A failure before a whole response header was read.
struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string text;
};

// What became of the body once the header had arrived.
enum class BodyState { complete, too_large, failed };

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;  // as declared by the server
  std::string body;
  BodyState body_state = BodyState::complete;
  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

expected<Response, Error> fetch(const Request& request, const Options& options);

}  // namespace tw::http
