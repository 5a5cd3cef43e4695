/*
 * Builds Error values and the message text that shows a code to the reader. Code and text are set
 * separately: coded_error puts the code in both, silent_code_error only in the code field, and the
 * plain and wrapped forms take the text as given. Nothing here reads a code back out of a text.
 */
#include "common/result.hpp"

#include <ostream>

namespace tw {

namespace {

constexpr std::string_view kCodeMarker = "错误码：";

// "message（错误码：CODE<label>ID）"
std::string with_code_and_id(std::string_view message, std::string_view code, std::string_view label,
                             std::string_view id) {
  std::string out;
  // 24 covers the fixed parts: two full-width brackets and the four-character marker take 3 UTF-8
  // bytes each, 18 in all.
  out.reserve(message.size() + code.size() + label.size() + id.size() + 24);
  out.append(message);
  out.append("（");
  out.append(kCodeMarker);
  out.append(code);
  out.append(label);
  out.append(id);
  out.append("）");
  return out;
}

}  // namespace

std::string with_code(std::string_view message, std::string_view code) { return with_code_and_id(message, code, {}, {}); }

std::string with_code_and_diagnostic(std::string_view message, std::string_view code, std::string_view diagnostic_id) {
  return with_code_and_id(message, code, "，诊断 ID：", diagnostic_id);
}

std::string with_code_and_request_id(std::string_view message, std::string_view code, std::string_view request_id) {
  return with_code_and_id(message, code, "，请求 ID：", request_id);
}

Error coded_error(std::string_view code, std::string_view message) {
  return Error{std::string(code), with_code(message, code)};
}

Error coded_error(CodedText fixed) { return coded_error(fixed.code, fixed.message); }

Error plain_error(std::string text) { return Error{std::string(), std::move(text)}; }

// Only the inner code survives, even when empty; the inner text is lost unless the caller repeats
// it in the new one.
Error wrapped_error(const Error& inner, std::string text) { return Error{inner.code, std::move(text)}; }

Error silent_code_error(std::string_view code, std::string message) { return Error{std::string(code), std::move(message)}; }

std::ostream& operator<<(std::ostream& out, const Error& e) {
  out << e.text;
  if (!e.code.empty()) out << " [" << e.code << "]";
  return out;
}

}  // namespace tw
