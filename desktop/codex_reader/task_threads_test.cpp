/*
 * Pins the timestamp parser with a table of texts and the milliseconds expected for them, nullopt
 * standing for a refusal.
 */
#include "desktop/codex_reader/detail/task_threads.hpp"

#include <gtest/gtest.h>

namespace tw::codex {
namespace {

struct StampCase {
  const char* text;
  std::optional<std::int64_t> millis;
};

// Lets GoogleTest name a failing case by its timestamp text.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.text; }

class TimestampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimestampTest, ReadsOnlyUtcTimesWithAFinalZ) {
  EXPECT_EQ(parse_codex_jsonl_timestamp_ms(GetParam().text), GetParam().millis) << GetParam().text;
}

// The accepted rows cover padding (.5 is 500 ms), cutting after three digits and a time before
// 1970, which must come out negative. Nine fraction digits pass and ten do not; a bare dot is
// refused as well. February 30 gets through the parser's plain range check of 1 to 31 and must be
// caught when the date is turned into days. The empty text checks that the length is tested before
// any character is read.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampTest,
    ::testing::Values(StampCase{"2023-11-14T22:13:20Z", 1700000000000}, StampCase{"2023-11-14T22:13:20.5Z", 1700000000500},
                      StampCase{"2023-11-14T22:13:20.123456Z", 1700000000123},
                      StampCase{"2023-11-14T22:13:20.123456789Z", 1700000000123},
                      StampCase{"1970-01-01T00:00:00Z", 0}, StampCase{"1969-12-31T23:59:59.999Z", -1},
                      StampCase{"2023-11-14T22:13:20.1234567890Z", std::nullopt},
                      StampCase{"2023-11-14T22:13:20.Z", std::nullopt},
                      StampCase{"2023-11-14T22:13:20+00:00", std::nullopt},
                      StampCase{"2023-11-14T22:13:20.12aZ", std::nullopt},
                      StampCase{"2023-02-30T00:00:00Z", std::nullopt}, StampCase{"2023-13-01T00:00:00Z", std::nullopt},
                      StampCase{"2023-11-14T24:00:00Z", std::nullopt}, StampCase{"2023-11-14T22:60:00Z", std::nullopt},
                      StampCase{"2023-11-14T22:13:60Z", std::nullopt}, StampCase{"2023-11-14 22:13:20Z", std::nullopt},
                      StampCase{"2023-11-14T22:13:2Z", std::nullopt}, StampCase{"", std::nullopt}));

}  // namespace
}  // namespace tw::codex
