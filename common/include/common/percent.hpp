#pragma once
// Percent-decoding of URL parts. A "%" not followed by two hexadecimal digits stays as it is, so
// decoding never fails; the caller checks what the bytes mean.

#include <string>
#include <string_view>

namespace tw::percent {

// Whether "+" stands for a space: it does in form-encoded query strings, not in paths.
enum class Plus { literal, space };

std::string decode(std::string_view s, Plus plus = Plus::literal);

}  // namespace tw::percent
