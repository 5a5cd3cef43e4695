#pragma once
// Access control of the business routes and the App access tokens, kept in their own SQLite file as
// SHA-256 digests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sidecar_service/app/config.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/peer_user.hpp"

namespace tw::sidecar_service {

class PrivateRpcClient;

using SystemTime = std::chrono::system_clock::time_point;

// "2026-08-12T03:04:05.123456Z", the fraction left out when it is zero.
std::string iso_utc_micros(SystemTime t);
// An ISO 8601 date and time with a zone ("Z" or ±HH:MM), as microseconds since the epoch.
std::optional<std::int64_t> parse_iso_with_zone(std::string_view text);
// The stored form of a requested expiry: nothing for "never", a 422 for a bad or past time.
ApiResult<std::optional<std::string>> normalize_expiry(const std::optional<std::string>& expires_at, SystemTime now);

class AppAccessTokenService {
 public:
  // Creates the table, or converts a table that still holds token text. 500 on failure.
  static ApiResult<std::unique_ptr<AppAccessTokenService>> open(std::string database_file);

  // The record with its token text.
  ApiResult<OrderedJson> create(std::string_view name, const std::optional<std::string>& expires_at);
  // Newest first; token text never included.
  ApiResult<OrderedJson> list_tokens();
  ApiResult<OrderedJson> revoke(std::string_view token_id);
  // The token's id.
  ApiResult<std::string> verify(std::string_view token);

 private:
  explicit AppAccessTokenService(std::string file) : file_(std::move(file)) {}
  std::string file_;
  std::mutex mutex_;  // one operation at a time, from opening its connection to closing it
};

// Which origins the desktop's own pages use: the web view and the built-in web site, and the
// development server only in development builds.
inline constexpr std::string_view kWebViewOrigin = "tidewell://localhost";
bool is_internal_origin(std::string_view origin);

struct AccessHeaders {
  std::string_view authorization;
  std::string_view origin;
  // "x-tidewell-client-origin": the browser extension's background names itself with it. It stands
  // in for a missing "Origin" only so that the request is not refused as nameless; it never makes a
  // request internal.
  std::string_view client_origin;
  bool relayed = false;  // arrived on the public tunnel's port
  // Whether the connection was made by the service's own user; asked only of a token-less request
  // from an internal origin. Without it no request counts as internal.
  PeerUser* peer = nullptr;
};

// The caller's own account of where it comes from: "Origin", else the client-origin header, else
// nothing. Only shown to the user who approves a token request; it decides nothing.
std::optional<std::string> declared_origin(std::string_view origin, std::string_view client_origin);

// Whether the "Host" of a request on the main port names this machine's loopback: "127.0.0.1",
// "localhost" (any case) or "[::1]", with or without a port. Pages of other sites reach a loopback
// port through names of their own that resolve there (DNS rebinding); those are refused.
bool is_loopback_host(std::string_view host);

// The client identity: a token id, "internal-origin" or "dev-access-token".
ApiResult<std::string> require_api_access(const AccessHeaders& request, const Settings& settings,
                                          AppAccessTokenService& tokens);
ApiStatus require_internal_control_secret(std::string_view header, const PrivateRpcClient& rpc);

}  // namespace tw::sidecar_service
