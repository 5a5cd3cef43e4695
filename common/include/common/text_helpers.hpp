#pragma once
// Small pure helpers shared by the desktop's subsystems: cutting texts, joining output, hiding
// secrets in texts and JSON read from Codex, display text of JSON values, time stamps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tw::text {

inline constexpr std::string_view kRedacted = "[已脱敏]";

std::string limit_chars(std::string_view text, std::size_t limit);
std::string join_non_empty_lines(std::string_view first, std::string_view second);
std::string redact_long_hex_tokens(std::string_view text);
// Hides the value of every assignment whose key names a secret, "Bearer" credentials and values
// that carry a well-known key prefix.
std::string redact_secret_assignments(std::string_view text);
void redact_json_secret_values(Json& value);
// Both redactors on one text: assignments first, then long hexadecimal runs.
std::string redact_text(std::string_view text);
std::string stringify_public_json_value(const Json& value);
std::optional<std::string> parse_json_string_field(std::string_view text, std::string_view field);
std::string current_utc_iso_timestamp();
Result<std::uint64_t> system_time_to_millis(std::chrono::system_clock::time_point t);

}  // namespace tw::text
