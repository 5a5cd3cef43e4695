/*
 * Checks how expiry text with a zone becomes UTC microseconds and how an instant is written back
 * as stored text. The first test covers the parser alone. The second hands a fixed moment to the
 * normalizer, so its results do not depend on the day the tests run.
 */
#include "sidecar_service/app/auth.hpp"

#include <gtest/gtest.h>

namespace tw::sidecar_service {
namespace {

TEST(TokenTimes, IsoWithZoneIsReadToMicroseconds) {
  EXPECT_EQ(*parse_iso_with_zone("1970-01-01T00:00:00Z"), 0);
  // The offset is subtracted: 08:00 at +08:00 is midnight UTC, hence zero.
  EXPECT_EQ(*parse_iso_with_zone("1970-01-01T08:00:00+08:00"), 0);
  EXPECT_EQ(*parse_iso_with_zone("1970-01-01 00:00:01.500Z"), 1500000);
  EXPECT_EQ(*parse_iso_with_zone("1970-01-01T00:00:01.000001Z"), 1000001);
  // Minutes may be left out: one day and one hour are 86400 + 3600 = 90000 seconds.
  EXPECT_EQ(*parse_iso_with_zone("1970-01-02T01Z"), 90000LL * 1000000);
  for (const char* bad : {"1970-01-01T00:00:00", "1970-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "1970-01-01T24:00Z",
                          "1970-01-01T00:00:00.12Z", "1970-01-01T00:00:00+0800", "1970-01-01T00:00:00Zx", "soon"}) {
    EXPECT_FALSE(parse_iso_with_zone(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_iso_with_zone("2024-02-29T00:00:00Z").has_value());
}

TEST(TokenTimes, ExpiryIsStoredInUtcAndMustLieAhead) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  // Two layers: the call succeeds, and the empty inner optional means that no expiry was given.
  EXPECT_FALSE(normalize_expiry(std::nullopt, now)->has_value());
  EXPECT_FALSE(normalize_expiry(std::string("  "), now)->has_value());
  EXPECT_EQ(**normalize_expiry(std::string("2030-01-01T08:00:00+08:00"), now), "2030-01-01T00:00:00Z");
  EXPECT_EQ(**normalize_expiry(std::string("2030-01-01T00:00:00.123Z"), now), "2030-01-01T00:00:00.123000Z");
  const auto past = normalize_expiry(std::string("2020-01-01T00:00:00Z"), now);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().status, 422);
  EXPECT_EQ(past.error().code, "VALIDATION_ERROR");
  // The bound is strict, so an expiry equal to now is already refused.
  EXPECT_FALSE(normalize_expiry(std::string("2023-11-14T22:13:20Z"), now).has_value());  // exactly now
  EXPECT_EQ(iso_utc_micros(now), "2023-11-14T22:13:20Z");
  // The latest moment the stored text can hold passes; one that an offset carries past year 9999
  // is refused like any other invalid expiry.
  EXPECT_EQ(**normalize_expiry(std::string("9999-12-31T23:59:59.999999Z"), now), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(**normalize_expiry(std::string("9999-12-31T23:59:59+00:01"), now), "9999-12-31T23:58:59Z");
  // Negative offsets add time: 23:30 plus 31 minutes is 00:01 on the first day of year 10000.
  for (const char* beyond : {"9999-12-31T23:59:59-23:59", "9999-12-31T23:30:00-00:31"}) {
    const auto r = normalize_expiry(std::string(beyond), now);
    ASSERT_FALSE(r.has_value()) << beyond;
    EXPECT_EQ(r.error().status, 422);
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().message, "请求字段校验失败。");
  }
  EXPECT_EQ(iso_utc_micros(now + std::chrono::microseconds(42)), "2023-11-14T22:13:20.000042Z");
}

}  // namespace
}  // namespace tw::sidecar_service
