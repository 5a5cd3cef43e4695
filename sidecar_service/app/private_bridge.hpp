#pragma once
// The client of the desktop's private RPC: one Unix-socket connection per call, one length-framed
// JSON request and reply, a strict reading of the reply and a fixed mapping of the desktop's codes
// onto HTTP statuses. The client never has more calls open than the desktop serves at once; further
// calls wait for a free place, first come first served, within their own deadline.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar_service/app/direct_answer.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

inline constexpr std::size_t kPrivateRpcRequestMaxBytes = 12582912;
inline constexpr std::size_t kPrivateRpcResponseMaxBytes = 8388608;
inline constexpr std::chrono::milliseconds kPrivateRpcTimeout{70000};
// What the desktop serves at once: its 8 workers and the 8 connections its queue holds. One more
// open connection would be answered "RPC_BUSY".
inline constexpr std::size_t kPrivateRpcInFlightMax = 16;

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
  std::optional<std::string> written;  // success: the answer written straight from the reply instead
  std::string code;     // business error, cut to 128 characters
  std::string message;  // business error, cut to 500 characters
  std::string stage;    // protocol error
};
RpcReply read_rpc_reply(std::string_view body);

// 504 "PRIVATE_SERVICE_TIMEOUT": the desktop did not answer in time, or a call's turn did not come.
ApiError private_service_timeout();

// The HTTP status of a desktop business code.
int status_for_desktop_code(std::string_view code);

class RpcSlots;

// The form of a call's answer, for an answer written straight from the desktop's reply.
struct AnswerForm {
  const FieldSpec* shape = nullptr;
  const ListTextRewrite* rewrite = nullptr;
};

// What a call given its answer's form gives: the answer written straight from the reply when the
// reply allowed it, else the reply's result, for the general way.
struct RpcAnswer {
  std::optional<std::string> written;
  Json result;
};

class PrivateRpcClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // With `reply_pool`, replies larger than a few kilobytes are read there, off the event loop.
  explicit PrivateRpcClient(std::optional<PrivateRpcConfig> config,
                            std::chrono::steady_clock::duration deadline = kPrivateRpcTimeout,
                            std::size_t in_flight_max = kPrivateRpcInFlightMax,
                            boost::asio::thread_pool* reply_pool = nullptr);
  ~PrivateRpcClient();
  PrivateRpcClient(const PrivateRpcClient&) = delete;
  PrivateRpcClient& operator=(const PrivateRpcClient&) = delete;

  bool configured() const { return config_.has_value(); }
  bool verify_secret(std::string_view secret) const;
  // The reply's `result`, or the failure as the API answers it; the whole call, its wait for a
  // free place included, ends within the client's deadline. Runs on the caller's executor; every
  // call of one client is made from the same single-threaded event loop.
  boost::asio::awaitable<ApiResult<Json>> call(std::string method, std::string request_id, OrderedJson params) const;
  // The same, ending by `deadline` (a call that is still waiting for a place then answers the
  // time-out without having reached the desktop).
  boost::asio::awaitable<ApiResult<Json>> call_until(std::string method, std::string request_id, OrderedJson params,
                                                     TimePoint deadline) const;
  // `call`, with the answer written straight from the reply where it can be.
  boost::asio::awaitable<ApiResult<RpcAnswer>> call_for_answer(std::string method, std::string request_id,
                                                               OrderedJson params, AnswerForm form) const;

 private:
  boost::asio::awaitable<ApiResult<RpcAnswer>> answer_until(std::string method, std::string request_id,
                                                            OrderedJson params, TimePoint deadline,
                                                            AnswerForm form) const;
  std::optional<PrivateRpcConfig> config_;
  std::chrono::steady_clock::duration deadline_;
  std::shared_ptr<RpcSlots> slots_;
  boost::asio::thread_pool* reply_pool_;
};

}  // namespace tw::sidecar_service
