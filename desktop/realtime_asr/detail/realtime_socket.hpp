#pragma once
// The provider connection: one websocket over TLS (or plain to loopback only), blocking calls with
// their own time limits. A read that runs out of time stays pending and is picked up by the next
// read, so a short receive timeout never cuts a message in half. The opening handshake follows up
// to three redirects; a redirect that leaves the origin drops the request's credential headers.
// Error texts never carry the address, whose query may hold a signature.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace tw::realtime_asr {

struct ConnectionSettings {
  // PEM trust anchors for wss; none: the system trust store.
  std::optional<std::filesystem::path> trust_anchors;
  std::chrono::milliseconds connect_timeout{10000};    // name lookup, TCP and TLS
  std::chrono::milliseconds handshake_timeout{10000};  // each opening handshake
  std::size_t max_message = 4 * 1024 * 1024;
};

// Headers carrying a credential: never sent to another origin after a redirect.
struct HandshakeHeaders {
  std::vector<http::Header> plain;
  std::vector<http::Header> credential;
};

// `timeout`: nothing arrived within the receive timeout ("would block"). `timed_out`: the
// connection itself timed out (the peer stopped acknowledging); nothing more will arrive.
enum class ReadKind { text, binary, close, timeout, timed_out, error };

struct ReadOutcome {
  ReadKind kind = ReadKind::error;
  std::string data;  // the message, or the error text
};

class RealtimeSocket {
 public:
  static Result<RealtimeSocket> connect(const boost::urls::url& address, const HandshakeHeaders& headers,
                                        const ConnectionSettings& settings);

  RealtimeSocket(RealtimeSocket&&) noexcept;
  RealtimeSocket& operator=(RealtimeSocket&&) noexcept;
  RealtimeSocket(const RealtimeSocket&) = delete;
  RealtimeSocket& operator=(const RealtimeSocket&) = delete;
  // Drops the connection without a closing handshake.
  ~RealtimeSocket();

  void set_receive_timeout(std::chrono::milliseconds t);
  void set_send_timeout(std::chrono::milliseconds t);
  Status send_text(std::string_view data);
  Status send_binary(std::string_view data);
  ReadOutcome read();

  struct Impl;  // defined beside the implementation, one kind per transport

 private:
  explicit RealtimeSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Plain ws:// is allowed to these only: "localhost" and loopback addresses.
bool is_loopback_host(std::string_view host);

}  // namespace tw::realtime_asr
