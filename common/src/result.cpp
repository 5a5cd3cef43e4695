#include "common/result.hpp"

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

}  // namespace tw
