#pragma once
// Decimal numbers written as text by people (environment variables, ports, query values): ASCII
// only, no locale, no silent wrap-around.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::decimal {

// An optional sign followed by one or more ASCII digits and nothing else; nothing when the value
// does not fit in 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view s);

// A finite number in decimal notation (digits, an optional point, an optional exponent, optional
// signs); hexadecimal forms, "inf" and "nan" are refused.
std::optional<double> parse_number(std::string_view s);

}  // namespace tw::decimal
