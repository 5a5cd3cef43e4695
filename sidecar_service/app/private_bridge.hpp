#pragma once
// The client of the desktop's private RPC: one Unix-socket connection per call, one length-framed
// JSON request and reply, a strict reading of the reply and a fixed mapping of the desktop's codes
// onto HTTP statuses.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar_service/app/errors.hpp"

namespace tw::sidecar_service {

inline constexpr std::size_t kPrivateRpcRequestMaxBytes = 12582912;
inline constexpr std::size_t kPrivateRpcResponseMaxBytes = 8388608;
inline constexpr std::chrono::milliseconds kPrivateRpcTimeout{70000};

struct PrivateRpcConfig {
  std::string socket_path;
  std::string secret;
};

// The bootstrap frame's `privateRpc`: nothing for null, a failure text for a malformed value.
Result<std::optional<PrivateRpcConfig>> parse_private_rpc_config(const Json& value);
// The same, and the secret's text in `value` is wiped afterwards.
Result<std::optional<PrivateRpcConfig>> take_private_rpc_config(Json& value);

// What one reply frame said.
struct RpcReply {
  enum class Kind { success, business_error, protocol_error } kind = Kind::protocol_error;
  Json result;          // success
  std::string code;     // business error, cut to 128 characters
  std::string message;  // business error, cut to 500 characters
  std::string stage;    // protocol error
};
RpcReply read_rpc_reply(std::string_view body);

// The HTTP status of a desktop business code.
int status_for_desktop_code(std::string_view code);

class PrivateRpcClient {
 public:
  explicit PrivateRpcClient(std::optional<PrivateRpcConfig> config,
                            std::chrono::steady_clock::duration deadline = kPrivateRpcTimeout);
  ~PrivateRpcClient();
  PrivateRpcClient(const PrivateRpcClient&) = delete;
  PrivateRpcClient& operator=(const PrivateRpcClient&) = delete;

  bool configured() const { return config_.has_value(); }
  bool verify_secret(std::string_view secret) const;
  // The reply's `result`, or the failure as the API answers it. Runs on the caller's executor.
  boost::asio::awaitable<ApiResult<Json>> call(std::string method, std::string request_id, OrderedJson params) const;

 private:
  std::optional<PrivateRpcConfig> config_;
  std::chrono::steady_clock::duration deadline_;
};

}  // namespace tw::sidecar_service
