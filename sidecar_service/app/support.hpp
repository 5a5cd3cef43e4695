#pragma once
// The sidecar's small text and JSON helpers. The digest, random-text, comparison and
// serialisation helpers forward to common's; trimming, counting and the bounded parse keep the
// sidecar's own rules (an invalid byte counts as one character and never as space).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw::sidecar {

bool is_unicode_space(char32_t cp);
// Trims Unicode White_Space at both ends (invalid bytes are not space).
std::string_view trim_text(std::string_view s);
bool contains_unicode_space(std::string_view s);
// Code points; an invalid byte counts as one.
std::size_t char_count(std::string_view s);
std::string_view take_chars(std::string_view s, std::size_t n);
bool is_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);

// Parses one JSON text with a nesting limit; nothing for malformed text, invalid UTF-8 included.
std::optional<Json> parse_json_bounded(std::string_view text, std::size_t max_depth = 64);
std::optional<OrderedJson> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth = 64);
// Compact, non-ASCII as is, invalid UTF-8 replaced.
std::string dump_compact(const OrderedJson& j);
std::string dump_compact(const Json& j);

std::string sha256_hex(std::string_view data);
// `n` secure random bytes as URL-safe Base64 without padding; nothing when the generator fails.
std::optional<std::string> random_urlsafe(std::size_t n);
// 32 lower-case hexadecimal characters of a random version-4 UUID.
std::string random_uuid_hex();
bool constant_time_equal(std::string_view a, std::string_view b);
// Overwrites a string's bytes before it is released.
void wipe(std::string& s);

}  // namespace tw::sidecar
