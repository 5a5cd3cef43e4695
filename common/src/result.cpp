#include "common/result.hpp"

#include <ostream>

namespace tw {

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

std::optional<std::string> extract_error_code(std::string_view text, std::size_t max_len) {
  const std::size_t at = text.find(kCodeMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kCodeMarker.size());
  std::size_t n = 0;
  while (n < rest.size()) {
    const char c = rest[n];
    const bool code_char = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!code_char) break;
    ++n;
  }
  // Only the first marker counts: a later, well-formed one does not rescue a malformed first code.
  if (n == 0 || n > max_len) return std::nullopt;
  return std::string(rest.substr(0, n));
}

Error error_from_text(std::string text) {
  Error e;
  if (auto code = extract_error_code(text)) e.code = std::move(*code);
  e.text = std::move(text);
  return e;
}

Error coded_error(std::string_view code, std::string_view message) {
  return Error{std::string(code), with_code(message, code)};
}

Error silent_code_error(std::string_view code, std::string message) { return Error{std::string(code), std::move(message)}; }

std::ostream& operator<<(std::ostream& out, const Error& e) {
  out << e.text;
  if (!e.code.empty()) out << " [" << e.code << "]";
  return out;
}

}  // namespace tw
