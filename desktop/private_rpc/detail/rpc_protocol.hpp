#pragma once
// What travels over the private RPC socket: the request record and its checks, the parameter
// records of the methods (each decoded by one field table), the two envelopes, and the rule that
// turns a core's failure into the business code and message a client sees.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::private_rpc {

inline constexpr std::size_t kMaxRequestBytes = 12'582'912;
inline constexpr std::size_t kMaxResponseBytes = 8'388'608;
inline constexpr std::size_t kMaxRequestIdBytes = 128;
// Counting the request object itself as the first level.
inline constexpr std::size_t kMaxRequestDepth = 127;
inline constexpr std::size_t kMyAppMessageMaxChars = 500;

// The bridge's own codes and texts; every code a client sees that does not begin "RPC_" is a
// business code.
namespace codes {
inline constexpr std::string_view kRequestTooLarge = "RPC_REQUEST_TOO_LARGE";
inline constexpr std::string_view kInvalidRequest = "RPC_INVALID_REQUEST";
inline constexpr std::string_view kUnauthorized = "RPC_UNAUTHORIZED";
inline constexpr std::string_view kMethodNotAllowed = "RPC_METHOD_NOT_ALLOWED";
inline constexpr std::string_view kInvalidParams = "RPC_INVALID_PARAMS";
inline constexpr std::string_view kSerializationFailed = "RPC_SERIALIZATION_FAILED";
inline constexpr std::string_view kResponseTooLarge = "RPC_RESPONSE_TOO_LARGE";
inline constexpr std::string_view kBusy = "RPC_BUSY";
inline constexpr std::string_view kInternalError = "RPC_INTERNAL_ERROR";
inline constexpr std::string_view kInvalidThreadId = "INVALID_THREAD_ID";
inline constexpr std::string_view kCodexUnavailable = "CODEX_UNAVAILABLE";
inline constexpr std::string_view kMyAppPrefix = "MY_APP_";
}  // namespace codes

namespace messages {
inline constexpr std::string_view kRequestSize = "私有 RPC 请求大小不符合限制";
inline constexpr std::string_view kInvalidRequest = "私有 RPC 请求格式无效";
inline constexpr std::string_view kInvalidRequestId = "私有 RPC requestId 格式无效";
inline constexpr std::string_view kUnauthorized = "私有 RPC 鉴权失败";
inline constexpr std::string_view kMethodNotAllowed = "私有 RPC 方法未开放";
inline constexpr std::string_view kInvalidParams = "私有 RPC 方法参数无效";
inline constexpr std::string_view kProjectIdRequired = "projectId 不能为空";
inline constexpr std::string_view kSerializationFailed = "私有 RPC 响应序列化失败";
inline constexpr std::string_view kResponseTooLarge = "私有 RPC 响应超过 8 MiB 限制";
inline constexpr std::string_view kBusy = "私有 RPC 当前请求过多，请稍后重试";
inline constexpr std::string_view kInternalError = "私有 RPC 内部错误";
inline constexpr std::string_view kInvalidThreadId = "会话 ID 无效。";
}  // namespace messages

// An error pair as it goes into `RpcErrorBody`.
struct RpcError {
  std::string code;
  std::string message;
  bool operator==(const RpcError&) const = default;
};
RpcError rpc_error(std::string_view code, std::string_view message);

// A result written already, as the exact text the reply's encoding makes of its value (members by
// name, compact): the workspace aggregates, too large to build as a value only to write it out.
struct WrittenResult {
  std::string text;
};
// The value of `result`, or its text.
using RpcResult = std::variant<Json, WrittenResult>;

// A method's outcome: the value of `result`, or the error pair.
using RpcOutcome = expected<RpcResult, RpcError>;

// {"ok":false,"error":{"code","message"}}; {"ok":true,"result":…}.
Json error_value(std::string_view code, std::string_view message);
Json success_value(Json result);
// The success envelope's text around a result, as the reply's encoding writes it.
std::string success_text(const WrittenResult& result);

// ---- the request ------------------------------------------------------------------------------

struct RpcRequest {
  std::string secret;
  std::string method;
  std::string request_id;
  Json params;  // null when absent
};

// One `RpcRequest` from a frame body: an object (or an array in declaration order) with exactly
// the four keys, none repeated at the top level, nested at most 127 levels, followed by white space
// only. Why a body was refused is not told: nothing of it leaves the desktop.
std::optional<RpcRequest> decode_request(std::string_view body);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-".
bool is_valid_request_id(std::string_view id);

// ---- parameter records ------------------------------------------------------------------------

struct ProjectIdParams {
  std::optional<std::string> project_id;
};
struct TaskIdParams {
  std::string task_id;
};
struct AccessTokenApprovalParams {
  std::string request_id;
  std::string name;
  std::optional<std::string> expires_at;
  // Where the caller says it comes from; sidecars of older releases do not send it.
  std::optional<std::string> origin;
};
// The store's own requests are the records of the project and task methods.
using CreateProjectParams = task_store::CreateProjectRequest;
using UpdateProjectParams = task_store::UpdateProjectRequest;
using CreateTaskParams = task_store::CreateTaskRequest;
using UpdateTaskParams = task_store::UpdateTaskRequest;
using ThreadIdParams = codex::ThreadIdParams;
using ListCodexThreadsParams = codex::ListCodexThreadsParams;

// The record from `params`, or ("RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"). Keys the record
// does not declare and values of the wrong JSON type are refused; an optional member takes null as
// absent, a defaulted one refuses null; an array is read as the members in declaration order.
template <class Record>
expected<Record, RpcError> decode_params(const Json& params);

// Methods without parameters take exactly `{}`.
expected<void, RpcError> ensure_empty_params(const Json& params);

// ---- business failures ------------------------------------------------------------------------

// A core's failure as the dispatch sees it.
struct CoreFailure {
  CoreFailure() = default;
  CoreFailure(Error e) : error(std::move(e)) {}  // NOLINT: a plain failure converts on purpose
  Error error;
  // The Codex reader refused the thread id as blank or for a character it does not allow.
  bool thread_id_refused = false;
};
using CoreOutcome = expected<RpcResult, CoreFailure>;
inline unexpected<CoreFailure> core_failed(CoreFailure failure = {}) { return unexpected<CoreFailure>(std::move(failure)); }

// A core's outcome as the client sees it: its own code with its whole text; for the Codex reading
// methods a refused thread id; for my apps the method code with the trimmed text (500 characters at
// most, the fixed message when blank); otherwise the method code with its fixed message.
RpcOutcome serialize_business_result(CoreOutcome outcome, std::string_view method_code,
                                     std::string_view fixed_message);

// The generic value of a record written in declared order; every response is assembled from
// generic values, so its members come out in ascending byte order.
Json to_generic(const OrderedJson& value);

}  // namespace tw::private_rpc
