#include "common/result.hpp"

#include <ostream>

namespace tw {

namespace {

constexpr std::string_view kCodeMarker = "错误码：";

}  // namespace

std::string with_code(std::string_view message, std::string_view code) {
  std::string out;
  out.reserve(message.size() + code.size() + 24);
  out.append(message);
  out.append("（");
  out.append(kCodeMarker);
  out.append(code);
  out.append("）");
  return out;
}

std::string with_code_and_diagnostic(std::string_view message, std::string_view code, std::string_view diagnostic_id) {
  std::string out;
  out.reserve(message.size() + code.size() + diagnostic_id.size() + 40);
  out.append(message);
  out.append("（");
  out.append(kCodeMarker);
  out.append(code);
  out.append("，诊断 ID：");
  out.append(diagnostic_id);
  out.append("）");
  return out;
}

std::string with_code_and_request_id(std::string_view message, std::string_view code, std::string_view request_id) {
  std::string out;
  out.reserve(message.size() + code.size() + request_id.size() + 40);
  out.append(message);
  out.append("（");
  out.append(kCodeMarker);
  out.append(code);
  out.append("，请求 ID：");
  out.append(request_id);
  out.append("）");
  return out;
}

Error coded_error(std::string_view code, std::string_view message) {
  return Error{std::string(code), with_code(message, code)};
}

Error coded_error(CodedText fixed) { return coded_error(fixed.code, fixed.message); }

Error plain_error(std::string text) { return Error{std::string(), std::move(text)}; }

Error wrapped_error(const Error& inner, std::string text) { return Error{inner.code, std::move(text)}; }

Error silent_code_error(std::string_view code, std::string message) { return Error{std::string(code), std::move(message)}; }

std::ostream& operator<<(std::ostream& out, const Error& e) {
  out << e.text;
  if (!e.code.empty()) out << " [" << e.code << "]";
  return out;
}

}  // namespace tw
