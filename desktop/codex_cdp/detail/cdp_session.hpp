#pragma once
// One websocket connection to one DevTools page target, with a blocking request/response call, a
// script evaluation and the sequence that empties the page's composer. Request ids are the
// caller's; the session keeps no counter, no pending table and no event buffer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "desktop/codex_cdp/detail/cdp_failure.hpp"

namespace tw::ws {
class BlockingClient;
}

namespace tw::codex_cdp {

inline constexpr std::uint16_t kCodexDevtoolsPort = 9333;

struct CdpSessionSettings {
  std::uint16_t port = kCodexDevtoolsPort;
  // A single blocking read or write that makes no progress for this long fails.
  std::chrono::milliseconds io_limit{5000};
  std::size_t max_messages_per_call = 2048;
};

class CdpSession {
 public:
  static CdpResult<CdpSession> connect(std::string_view url, const CdpSessionSettings& settings = {});

  CdpSession(CdpSession&&) noexcept;
  CdpSession& operator=(CdpSession&&) noexcept;
  // Closes the TCP connection without a websocket closing handshake.
  ~CdpSession();

  // Sends one command and returns the whole matching response object. `uncertain` only selects
  // how a failure is reported.
  CdpResult<Json> request(std::uint64_t id, std::string_view method, const Json& params, bool uncertain);
  // "Runtime.evaluate" (awaiting promises, by value, as a user gesture); the script's value.
  CdpResult<Json> evaluate(std::uint64_t id, std::string_view expression, bool uncertain);
  // Select all, Backspace, then verify the one visible composer is empty. Always uncertain.
  CdpStatus clear_composer();
  // A send or a read failed on the socket: nothing more can be said over this connection.
  bool connection_lost() const { return connection_lost_; }

 private:
  CdpSession(std::unique_ptr<ws::BlockingClient> client, CdpSessionSettings settings);
  std::unique_ptr<ws::BlockingClient> client_;
  CdpSessionSettings settings_;
  bool connection_lost_ = false;
};

}  // namespace tw::codex_cdp
