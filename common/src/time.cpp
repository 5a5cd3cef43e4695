#include "common/time.hpp"

#include <cstdio>

namespace tw::time {
namespace {

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, in the same 400-year eras.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

struct Parts {
  Civil date;
  unsigned hour, minute, second, millis;
};

Parts split(SystemTime t) {
  const auto ms = std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
  const std::int64_t per_day = 86'400'000;
  std::int64_t day = ms / per_day;
  std::int64_t rest = ms % per_day;
  if (rest < 0) {
    rest += per_day;
    --day;
  }
  Parts p{civil_from_days(day), 0, 0, 0, 0};
  p.hour = static_cast<unsigned>(rest / 3'600'000);
  p.minute = static_cast<unsigned>(rest / 60'000 % 60);
  p.second = static_cast<unsigned>(rest / 1000 % 60);
  p.millis = static_cast<unsigned>(rest % 1000);
  return p;
}

std::string format(SystemTime t, char sep, bool with_millis, bool zulu) {
  const Parts p = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(p.date.year),
                        p.date.month, p.date.day, sep, p.hour, p.minute, p.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (with_millis) {
    n = std::snprintf(buf, sizeof buf, ".%03u", p.millis);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (zulu) out.push_back('Z');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t epoch_millis(SystemTime t) {
  const auto ms = std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_epoch_millis() { return epoch_millis(std::chrono::system_clock::now()); }

std::string iso_utc_seconds(SystemTime t) { return format(t, 'T', false, true); }
std::string iso_utc_millis(SystemTime t) { return format(t, 'T', true, true); }
std::string sqlite_utc_text(SystemTime t) { return format(t, ' ', false, false); }

std::string sqlite_utc_to_iso(std::string_view s) {
  // "YYYY-MM-DD HH:MM:SS" and an optional ".digits" fraction, nothing else.
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  bool ok = s.size() >= shape.size();
  for (std::size_t i = 0; ok && i < shape.size(); ++i) {
    ok = shape[i] == 'd' ? is_digit(s[i]) : s[i] == shape[i];
  }
  if (ok && s.size() > shape.size()) {
    ok = s[shape.size()] == '.' && s.size() > shape.size() + 1;
    for (std::size_t i = shape.size() + 1; ok && i < s.size(); ++i) ok = is_digit(s[i]);
  }
  if (!ok) return std::string(s);
  std::string out(s);
  out[10] = 'T';
  out.push_back('Z');
  return out;
}

std::optional<std::int64_t> days_from_civil(std::int32_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned length = month == 2 && leap ? 29 : lengths[month - 1];
  // Day 0 is refused too: a "00" field is not a date, and the computation would quietly give the
  // last day of the month before.
  if (day < 1 || day > length) return std::nullopt;
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::uint32_t> parse_fixed_digits(std::string_view s, std::size_t start, std::size_t width) {
  if (width == 0 || start > s.size() || width > s.size() - start) return std::nullopt;
  const std::size_t end = start + width;
  const auto continuation = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (continuation(start) || continuation(end)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int64_t> parse_utc_to_millis(std::string_view s) {
  const auto field = [&](std::size_t at, std::size_t width) { return parse_fixed_digits(s, at, width); };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto date = days_from_civil(static_cast<std::int32_t>(*year), *month, *day);
  if (!date) return std::nullopt;

  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t from = i;
    std::int64_t scale = 100;
    while (i < s.size() && is_digit(s[i])) {
      millis += (s[i] - '0') * scale;  // digits past the third are dropped (floor)
      scale /= 10;
      ++i;
    }
    if (i == from) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      const auto oh = field(i + 1, 2), om = field(i + 4, 2);
      if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
      offset_minutes = static_cast<std::int64_t>(*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
      i += 6;
    } else {
      return std::nullopt;
    }
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs = *date * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return secs * 1000 + millis;
}

}  // namespace tw::time
