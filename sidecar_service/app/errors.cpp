/*
 * Turns a failure's code, message and request id into the JSON body of an answer, with the retry
 * flag derived from the code alone.
 */
#include "sidecar_service/app/errors.hpp"

#include <array>

namespace tw::sidecar_service {

// The match is exact and case-sensitive: "RATE_LIMIT" gives true, while "rate_limit", an empty
// code or one not listed gives false.
bool is_retryable(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kRetryable = {
      "UPSTREAM_UNAVAILABLE",        "RATE_LIMIT",              "UPSTREAM_TIMEOUT",
      "PRIVATE_SERVICE_UNAVAILABLE", "QUOTA_STORE_UNAVAILABLE", "PRIVATE_SERVICE_TIMEOUT",
      "RPC_BUSY",                    "CONCURRENCY_LIMIT"};
  for (auto c : kRetryable) {
    if (c == code) return true;
  }
  return false;
}

OrderedJson error_envelope(std::string_view code, std::string_view message, std::string_view request_id) {
  OrderedJson detail;
  detail["code"] = std::string(code);
  detail["message"] = std::string(message);
  detail["requestId"] = std::string(request_id);
  // Derived here, so callers cannot send a flag that disagrees with the code.
  detail["retryable"] = is_retryable(code);
  OrderedJson body;
  body["error"] = std::move(detail);
  return body;
}

namespace errors {
ApiError validation() { return {422, std::string(kValidationCode), std::string(kValidationMessage)}; }
ApiError internal() { return {500, "INTERNAL_ERROR", std::string(kInternalMessage)}; }
}  // namespace errors

}  // namespace tw::sidecar_service
