/*
 * Checks the calendar, parsing and formatting functions against fixed tables, where an empty
 * optional marks input that has to be refused. The day count is also compared with the standard
 * library's calendar, and the current time is sent through formatter and parser. Each table loop
 * uses EXPECT with the row's input as message, so one bad row does not hide those after it.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::time {
namespace {

using namespace std::chrono;

// Midnight UTC of `d` plus an offset, so 8h + 30min + 123ms on 2024-05-01 gives 08:30:00.123 that
// day.
SystemTime at(year_month_day d, milliseconds in_day = {}) { return SystemTime(sys_days(d).time_since_epoch() + in_day); }

TEST(DaysFromCivil, KnownRows) {
  struct Row {
    std::int32_t y;
    unsigned m, d;
    std::optional<std::int64_t> days;
  };
  // Leap years follow the 400-year rule: 1900 has no 29 February, while 2000 and 2400 do. Days
  // before 1970 count downwards, so 1969-12-31 is -1.
  const std::vector<Row> rows = {
      {1970, 1, 1, 0},       {2000, 2, 29, 11016},  {2001, 2, 29, std::nullopt}, {1969, 12, 31, -1},
      {1900, 2, 29, std::nullopt}, {2400, 2, 29, 157113}, {2024, 4, 31, std::nullopt},
      {2024, 13, 1, std::nullopt}, {2024, 0, 1, std::nullopt}, {2024, 1, 0, std::nullopt},
      {0, 3, 1, -719468},    {2024, 12, 31, 20088},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(days_from_civil(r.y, r.m, r.d), r.days) << r.y << "-" << r.m << "-" << r.d;
  }
}

TEST(DaysFromCivil, AgreesWithTheStandardCalendarAcrossEras) {
  // Steps of 7 share no factor with 400, so the 515 years tried reach every position in the
  // 400-year leap cycle, on both sides of year 0.
  for (int y = -800; y <= 2800; y += 7) {
    for (unsigned m = 1; m <= 12; ++m) {
      for (unsigned d : {1u, 15u, 28u, 29u, 30u, 31u}) {
        const year_month_day ymd{year(y), month(m), day(d)};
        const auto got = days_from_civil(y, m, d);
        // Validity has to be settled first: `sys_days` would turn 30 February into a day in March
        // instead of refusing it.
        if (!ymd.ok()) {
          EXPECT_FALSE(got) << y << "-" << m << "-" << d;
        } else {
          ASSERT_TRUE(got) << y << "-" << m << "-" << d;
          EXPECT_EQ(*got, sys_days(ymd).time_since_epoch().count()) << y << "-" << m << "-" << d;
        }
      }
    }
  }
  // The extremes of the argument type neither overflow nor trap.
  EXPECT_TRUE(days_from_civil(INT32_MAX, 12, 31));
  // These years lie about 7.8e11 days from 1970, far outside 32 bits, so the count has to be
  // formed in 64 bits.
  EXPECT_TRUE(days_from_civil(INT32_MIN, 1, 1));
}

TEST(ParseFixedDigits, Rows) {
  const std::string codex = "2024-05-01T08:30:07.123Z";
  struct Row {
    std::string s;
    std::size_t start, width;
    std::optional<std::uint32_t> value;
  };
  // Offsets and widths count bytes: 中 takes three, so in "中12" the digits start at 3. With start
  // SIZE_MAX and width 2 the sum wraps round to 1, so a bounds check on that sum would wrongly
  // pass. 4294967295 is the largest value that fits the result; one more is refused, not wrapped.
  const std::vector<Row> rows = {
      {codex, 0, 4, 2024},
      {codex, 5, 2, 5},
      {codex, 8, 2, 1},
      {codex, 11, 2, 8},
      {codex, 14, 2, 30},
      {codex, 17, 2, 7},
      {codex, 4, 2, std::nullopt},   // "-0"
      {"12", 1, 2, std::nullopt},    // past the end
      {"12", 2, 1, std::nullopt},
      {"12", 3, 1, std::nullopt},
      {"12", SIZE_MAX, 2, std::nullopt},
      {"12", 0, SIZE_MAX, std::nullopt},
      {"+1", 0, 2, std::nullopt},
      {"-1", 0, 2, std::nullopt},
      {" 1", 0, 2, std::nullopt},
      {"12", 0, 0, std::nullopt},
      {"1中", 0, 2, std::nullopt},
      {"中12", 1, 2, std::nullopt},   // starts inside a character
      {"中12", 3, 2, 12},
      {"12中", 1, 1, 2},              // ends where a character begins
      {"1\x80", 0, 1, std::nullopt},  // ends inside a (broken) character
      {"0042", 0, 4, 42},
      {"4294967295", 0, 10, 4294967295u},
      {"4294967296", 0, 10, std::nullopt},
      {"99999999999999999999", 0, 20, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_fixed_digits(r.s, r.start, r.width), r.value) << r.s << " @" << r.start << " w" << r.width;
  }
}

TEST(Format, IsoAndSqliteForms) {
  const SystemTime t = at(2024y / 5 / 1, 8h + 30min + 123ms);
  EXPECT_EQ(iso_utc_seconds(t), "2024-05-01T08:30:00Z");
  EXPECT_EQ(iso_utc_millis(t), "2024-05-01T08:30:00.123Z");
  EXPECT_EQ(sqlite_utc_text(t), "2024-05-01 08:30:00");
  EXPECT_EQ(epoch_millis(t), 1714552200123u);

  // One millisecond before the epoch has to round down to the previous day and second, not towards
  // zero. The unsigned `epoch_millis` cannot express -1 and gives 0.
  const SystemTime before = SystemTime(milliseconds(-1));
  EXPECT_EQ(iso_utc_millis(before), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(epoch_millis(before), 0u);
  EXPECT_EQ(epoch_millis(SystemTime(microseconds(1999))), 1u);  // floor
  EXPECT_EQ(iso_utc_seconds(at(2000y / 2 / 29, 23h + 59min + 59s + 999ms)), "2000-02-29T23:59:59Z");

  const auto now = now_epoch_millis();
  EXPECT_GT(now, 1700000000000u);
  // Formatting drops the fraction of the second, so the parsed value is at or below the moment it
  // came from, and the clock is read again only afterwards.
  const auto parsed = parse_utc_to_millis(iso_utc_seconds(system_clock::now()));
  ASSERT_TRUE(parsed);
  EXPECT_LE(static_cast<std::uint64_t>(*parsed), now_epoch_millis());
}

TEST(SqliteUtcToIso, Rows) {
  struct Row {
    std::string in, out;
  };
  // Text that does not fit the SQLite form comes back unchanged, including a trailing dot without
  // digits and a value that already ends in Z.
  const std::vector<Row> rows = {
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00Z"},
      {"2024-05-01 08:30:00.5", "2024-05-01T08:30:00.5Z"},
      {"2024-05-01 08:30:00.123", "2024-05-01T08:30:00.123Z"},
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z"},
      {"2024-05-01 08:30:00.", "2024-05-01 08:30:00."},
      {"2024-05-01 08:30:00Z", "2024-05-01 08:30:00Z"},
      {"2024-05-01 08:30", "2024-05-01 08:30"},
      {"", ""},
      {"不是时间", "不是时间"},
  };
  for (const auto& r : rows) EXPECT_EQ(sqlite_utc_to_iso(r.in), r.out) << r.in;
}

TEST(ParseUtcToMillis, Rows) {
  const std::int64_t base = 1714552200000;  // 2024-05-01T08:30:00Z
  struct Row {
    std::string in;
    std::optional<std::int64_t> ms;
  };
  // An offset is subtracted to reach UTC: 10:30+02:00 and 07:00-01:30 are both 08:30. Fractions
  // are read by place and cut to milliseconds, so .1 is 100 and .123999 is 123.
  const std::vector<Row> rows = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T08:30:00Z", base},
      {"2024-05-01T08:30:00", base},
      {"2024-05-01 08:30:00", base},
      {"2024-05-01T08:30:00.123Z", base + 123},
      {"2024-05-01T08:30:00.1Z", base + 100},
      {"2024-05-01T08:30:00.123999Z", base + 123},
      {"2024-05-01T10:30:00+02:00", base},
      {"2024-05-01T07:00:00-01:30", base},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T08:60:00Z", std::nullopt},
      {"2024-05-01T08:30:00Zjunk", std::nullopt},
      {"2024-05-01T08:30:00.Z", std::nullopt},
      {"2024-05-01T08:30:00+0200", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-5-01T08:30:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_utc_to_millis(r.in), r.ms) << r.in;
}

}  // namespace
}  // namespace tw::time
