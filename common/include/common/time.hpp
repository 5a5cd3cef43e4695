#pragma once
// UTC time in the forms the system stores and shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::time {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch (floor); 0 for a time before the epoch.
std::uint64_t epoch_millis(SystemTime t);
std::uint64_t now_epoch_millis();

// "2024-05-01T08:30:00Z": whole seconds.
std::string iso_utc_seconds(SystemTime t);
// "2024-05-01T08:30:00.123Z".
std::string iso_utc_millis(SystemTime t);
// SQLite's CURRENT_TIMESTAMP form: "2024-05-01 08:30:00".
std::string sqlite_utc_text(SystemTime t);
// "2024-05-01 08:30:00" (optionally with fraction) -> "2024-05-01T08:30:00Z"; other texts unchanged.
std::string sqlite_utc_to_iso(std::string_view sqlite_text);

// Days from 1970-01-01 in the proleptic Gregorian calendar; nothing for a month outside 1..12 or a
// day past the month's end.
std::optional<std::int64_t> days_from_civil(std::int32_t year, unsigned month, unsigned day);
// The decimal value of `width` ASCII digits at byte `start`; nothing when out of range, not digits,
// or when either end falls inside a multi-byte character.
std::optional<std::uint32_t> parse_fixed_digits(std::string_view s, std::size_t start, std::size_t width);

// Parses "YYYY-MM-DDTHH:MM:SS[.fff][Z|±HH:MM]" or "YYYY-MM-DD HH:MM:SS" to epoch milliseconds.
std::optional<std::int64_t> parse_utc_to_millis(std::string_view s);

}  // namespace tw::time
