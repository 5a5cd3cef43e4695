/*
 * Turns a whole string into a number or gives nullopt: blanks, trailing characters and values too
 * large for the type are refused, not skipped or clamped.
 */
#include "common/decimal.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tw::decimal {

std::optional<std::int64_t> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest 64-bit value is reachable too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined: at v =
    // -922337203685477580 a digit 8 still fits, while 9 moves the limit to -922337203685477579 and
    // is refused.
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (negative) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

std::optional<double> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    // Without this filter strtod would accept "inf", "nan" and "0x1p3" and skip leading blanks.
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it can't use, so "1.2.3" ends early, and "1e999" comes
  // back infinite.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace tw::decimal
