#pragma once
// The one error type of the HTTP API and the one body every failure is answered with.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace tw::sidecar_service {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Retry-After, WWW-Authenticate

  ApiError() = default;
  ApiError(int s, std::string c, std::string m, std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), code(std::move(c)), message(std::move(m)), headers(std::move(h)) {}
};

template <class T>
using ApiResult = tw::expected<T, ApiError>;
using ApiStatus = tw::expected<void, ApiError>;

inline tw::unexpected<ApiError> api_fail(ApiError e) { return tw::unexpected<ApiError>(std::move(e)); }

// True exactly for the codes a caller may retry later.
bool is_retryable(std::string_view code);

// {"error": {"code", "message", "requestId", "retryable"}}
OrderedJson error_envelope(std::string_view code, std::string_view message, std::string_view request_id);

// The fixed failures of the frame.
namespace errors {
inline constexpr std::string_view kValidationCode = "VALIDATION_ERROR";
inline constexpr std::string_view kValidationMessage = "请求字段校验失败。";
inline constexpr std::string_view kNotFoundMessage = "接口不存在。";
inline constexpr std::string_view kMethodNotAllowedMessage = "请求方法不允许。";
inline constexpr std::string_view kHttpErrorMessage = "请求无法处理。";
inline constexpr std::string_view kInternalMessage = "服务内部错误。";
inline constexpr std::string_view kBodyTooLargeMessage = "请求体超过服务限制。";

ApiError validation();
ApiError internal();
}  // namespace errors

}  // namespace tw::sidecar_service
