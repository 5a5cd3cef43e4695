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
  std::string_view client_origin;  // "x-tidewell-client-origin"
  bool relayed = false;            // arrived on the public tunnel's port
};

// The client identity: a token id, "internal-origin" or "dev-access-token".
ApiResult<std::string> require_api_access(const AccessHeaders& request, const Settings& settings,
                                          AppAccessTokenService& tokens);
ApiStatus require_internal_control_secret(std::string_view header, const PrivateRpcClient& rpc);

}  // namespace tw::sidecar_service
