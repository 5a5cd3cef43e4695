#pragma once
// The one HTTP client of the model calls: asynchronous, pooled, HTTPS with the system's trust store
// and host-name verification (plain HTTP only where the catalog allows it: loopback), a time-out
// for each phase of an exchange, and redirects never followed (a 3xx is handed back like any other
// status, so that a key never travels to a second address).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/expected.hpp"

namespace tw::sidecar_service {

struct UpstreamSettings {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);  // resolving and connecting
  std::chrono::steady_clock::duration tls_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration first_byte_timeout = std::chrono::seconds(30);  // up to the whole head
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pool_timeout = std::chrono::seconds(30);  // waiting for a free connection
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(5);     // a kept-alive connection's life
  std::size_t max_connections = 8;
  std::uint64_t max_response_bytes = 32u * 1024 * 1024;
  // Trust anchors in PEM; empty means the system's trust store.
  std::string ca_file{};

  // Every phase, and the wait for a connection, limited by the same time-out.
  static UpstreamSettings with_timeout(double seconds, std::size_t connections);
};

enum class UpstreamFailure {
  timeout,         // a phase, or the wait for a pooled connection, ran out of time
  network,         // resolving, connecting, the handshake (verification included), the exchange
  invalid_address,  // the address cannot be called (not http or https, no host)
  deadline          // the caller's overall deadline passed
};

struct UpstreamError {
  UpstreamFailure kind = UpstreamFailure::network;
  std::string error_type;  // a short name of what failed, for the log; never a value
};

struct UpstreamResponse {
  unsigned status = 0;
  std::string body;
};

class UpstreamClient {
 public:
  // Fails when the trust anchors cannot be loaded. With `loader`, the system's trust store (a few
  // hundred certificates, tens of milliseconds) is read there while the service starts, and the
  // first secure connection waits for it; a named CA file is always read here.
  static tw::expected<std::unique_ptr<UpstreamClient>, std::string> create(
      boost::asio::any_io_executor executor, UpstreamSettings settings, boost::asio::thread_pool* loader = nullptr);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // POSTs `body` as JSON with "Authorization: Bearer <bearer>". Must run on the client's executor.
  // With a deadline, no phase runs past it and running out of it is its own failure.
  boost::asio::awaitable<tw::expected<UpstreamResponse, UpstreamError>> post_json(
      std::string url, std::string bearer, std::string body,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Closes the kept-alive connections; calls in progress end on their own time-outs.
  void close_idle();

  std::size_t open_connections() const { return open_; }
  std::size_t idle_connections() const { return idle_.size(); }

  struct Connection;

 private:
  UpstreamClient(boost::asio::any_io_executor executor, UpstreamSettings settings);
  struct Target {
    bool tls = true;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string target;
    std::string host_header;
  };
  static tw::expected<Target, UpstreamError> parse_target(std::string_view url);
  boost::asio::awaitable<tw::expected<std::unique_ptr<Connection>, UpstreamError>> connect(
      const Target& t, std::optional<std::chrono::steady_clock::time_point> deadline);
  // An idle connection to `key`, or nothing with a slot for a new one.
  boost::asio::awaitable<tw::expected<std::unique_ptr<Connection>, UpstreamError>> take_slot(
      const std::string& key, std::optional<std::chrono::steady_clock::time_point> deadline);
  void give_slot();
  std::unique_ptr<Connection> take_idle(const std::string& key);
  void keep_idle(std::unique_ptr<Connection> c);

  // Ready once the trust anchors are in `tls_`; true when they could be read.
  boost::asio::awaitable<bool> trust_loaded();

  boost::asio::any_io_executor executor_;
  UpstreamSettings settings_;
  // Shared with a load still running on the loader when the client goes.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_future<bool> trust_;
  boost::asio::thread_pool* loader_ = nullptr;
  std::size_t open_ = 0;  // connections that exist: in use, being made, or idle
  std::list<std::unique_ptr<Connection>> idle_;
  std::list<std::shared_ptr<boost::asio::steady_timer>> slot_waiters_;
};

}  // namespace tw::sidecar_service
