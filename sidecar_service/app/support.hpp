#pragma once
// The sidecar's small text and JSON helpers. Trimming and counting are common's (tw::text); the
// digest, random-text, comparison and serialisation helpers forward to common's; the bounded parse
// keeps the sidecar's own rule (nothing instead of a failure text: its callers answer 422).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tw::sidecar_service {

bool is_ascii(std::string_view s);

// Whether the nesting of a JSON text, counted outside strings, stays within `max_depth`; cheap
// enough to refuse deep input before a parser builds it.
bool json_depth_within(std::string_view text, std::size_t max_depth = 64);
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

}  // namespace tw::sidecar_service
