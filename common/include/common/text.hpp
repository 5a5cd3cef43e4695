#pragma once
// Unicode text. A "character" is a code point, white space is the Unicode White_Space property.
// Inputs are treated as UTF-8; invalid sequences never throw.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::text {

bool is_white_space(char32_t cp);

// Trims White_Space code points at both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Number of code points; each ill-formed unit (what sanitize_utf8 turns into one U+FFFD) counts as
// one.
std::size_t char_count(std::string_view s);
// The first n code points.
std::string_view take_chars(std::string_view s, std::size_t n);

// Full Unicode lower-casing (ICU, root locale) and the ASCII-only variant.
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace tw::text
