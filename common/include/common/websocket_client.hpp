#pragma once
// A small blocking websocket client over plain TCP. Every blocking call fails when it makes no
// progress (no byte read, or none written) for the I/O limit, so a silent peer cannot hang the
// caller; there is no overall deadline beyond that. After any failed read or write the connection
// counts as broken and later calls fail at once: a stream interrupted mid-frame cannot be trusted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/http_client.hpp"

namespace tw::ws {

struct ConnectOptions {
  std::string address = "127.0.0.1";  // the address connected to
  std::uint16_t port = 0;
  std::string host_header;  // the Host of the handshake, e.g. "localhost:9333"
  std::string target = "/";
  std::vector<http::Header> headers;  // added to the handshake request (Origin, ...)
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_limit{5000};
  std::size_t max_message = 64 * 1024 * 1024;
};

enum class ErrorKind { connect, handshake, timeout, closed, transport };

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string text;
};

enum class MessageKind { text, binary };

struct Message {
  MessageKind kind = MessageKind::text;
  std::string data;
};

class BlockingClient {
 public:
  // Connects over TCP within the connect timeout, then performs the client handshake within the
  // I/O limit. A refusing HTTP answer is a handshake error.
  static expected<BlockingClient, Error> connect(const ConnectOptions& options);

  BlockingClient(BlockingClient&&) noexcept;
  BlockingClient& operator=(BlockingClient&&) noexcept;
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;
  // Closes the TCP connection without a closing handshake.
  ~BlockingClient();

  // One text message in a single final frame.
  expected<void, Error> send_text(std::string_view text);
  // The next data message; control frames are handled inside (pings answered).
  expected<Message, Error> read();
  bool broken() const;
  // Closes the TCP connection without a closing handshake.
  void drop();

 private:
  struct Impl;
  explicit BlockingClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::ws
