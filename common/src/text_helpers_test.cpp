#include "common/text_helpers.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tw::text {
namespace {

TEST(LimitChars, CountsCharactersAfterTrimming) {
  EXPECT_EQ(limit_chars("  hello world  ", 5), "hello...");
  EXPECT_EQ(limit_chars("  hello world  ", 11), "hello world");
  EXPECT_EQ(limit_chars("  hello world  ", 40), "hello world");
  EXPECT_EQ(limit_chars("abc", 0), "...");
  EXPECT_EQ(limit_chars("五个中文字", 5), "五个中文字");
  EXPECT_EQ(limit_chars("五个中文字符", 5), "五个中文字...");
  EXPECT_EQ(limit_chars("\u3000全角空格\u3000", 10), "全角空格");
}

TEST(JoinNonEmptyLines, KeepsPartsUntrimmed) {
  EXPECT_EQ(join_non_empty_lines(" a ", "b"), " a \nb");
  EXPECT_EQ(join_non_empty_lines("  ", "b"), "b");
  EXPECT_EQ(join_non_empty_lines("a", "\n"), "a");
  EXPECT_EQ(join_non_empty_lines(" ", ""), "");
}

TEST(RedactLongHex, ReplacesRunsOfThirtyTwoOrMore) {
  const std::string h31(31, 'a'), h32(32, 'F'), h40 = std::string(20, '0') + std::string(20, 'b');
  EXPECT_EQ(redact_long_hex_tokens(h31), h31);
  EXPECT_EQ(redact_long_hex_tokens(h32), "[已脱敏]");
  EXPECT_EQ(redact_long_hex_tokens("xy" + h40 + "zq"), "xy[已脱敏]zq");
  EXPECT_EQ(redact_long_hex_tokens("id=" + h32 + "g"), "id=[已脱敏]g");
}

TEST(RedactAssignments, HidesSecretValues) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"API_KEY = abc123", "API_KEY = [已脱敏]"},
      {"\"password\": \"hunter2\"", "\"password\": [已脱敏]"},
      {"color=blue", "color=blue"},
      {"mode: fast", "mode: fast"},
      {"my secret note: hello there", "my secret note: [已脱敏]"},
      // Every assignment counts, not only the one after the first separator.
      {"mode=fast token=abc123 next", "mode=fast token=[已脱敏] next"},
      {"user=bob&access_token=xyz&x=1", "user=bob&access_token=[已脱敏]&x=1"},
      {"header Authorization: Bearer eyJhbGciOi.payload.sig end", "header Authorization: Bearer [已脱敏] end"},
      {"using key sk-proj-abcdefghijklmnopqrstuvwx now", "using key [已脱敏] now"},
      {"short sk-abc stays", "short sk-abc stays"},
      {"a == b", "a == b"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(redact_secret_assignments(in), out) << in;
}

TEST(RedactJson, ReplacesSecretMembersAndScrubsStrings) {
  Json v = Json::parse(R"({
    "Authorization": "Bearer abc", "accessToken": {"nested": 1}, "tokens": [1, 2],
    "note": "password=hunter2", "Cookie": "a=b", "set-cookie": "c", "count": 3, "ok": true, "nil": null,
    "list": ["plain", "secret: s3"], "hash": "0123456789abcdef0123456789abcdef"
  })");
  redact_json_secret_values(v);
  EXPECT_EQ(v["Authorization"], "[已脱敏]");
  EXPECT_EQ(v["accessToken"], "[已脱敏]");
  EXPECT_EQ(v["tokens"], "[已脱敏]");
  EXPECT_EQ(v["note"], "password=[已脱敏]");
  EXPECT_EQ(v["Cookie"], "[已脱敏]");
  EXPECT_EQ(v["set-cookie"], "[已脱敏]");
  EXPECT_EQ(v["count"], 3);
  EXPECT_EQ(v["ok"], true);
  EXPECT_TRUE(v["nil"].is_null());
  EXPECT_EQ(v["list"][0], "plain");
  EXPECT_EQ(v["list"][1], "secret: [已脱敏]");
  EXPECT_EQ(v["hash"], "[已脱敏]");
}

TEST(Stringify, PublicJsonValues) {
  EXPECT_EQ(stringify_public_json_value(Json(nullptr)), "");
  EXPECT_EQ(stringify_public_json_value(Json("a\"b")), "a\"b");
  EXPECT_EQ(stringify_public_json_value(Json(true)), "true");
  EXPECT_EQ(stringify_public_json_value(Json(2.5)), "2.5");
  EXPECT_EQ(stringify_public_json_value(Json::object()), "{}");
  EXPECT_EQ(stringify_public_json_value(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(ParseJsonStringField, OnlyStringMembersOfObjects) {
  EXPECT_EQ(parse_json_string_field(R"( {"a":"x"} )", "a"), "x");
  EXPECT_EQ(parse_json_string_field(R"(["a"])", "a"), std::nullopt);
  EXPECT_EQ(parse_json_string_field(R"({"a":1})", "a"), std::nullopt);
  EXPECT_EQ(parse_json_string_field(R"({"a":"x"} trailing)", "a"), std::nullopt);
  EXPECT_EQ(parse_json_string_field(R"({"b":"x"})", "a"), std::nullopt);
}

TEST(Times, IsoTimestampAndMillis) {
  EXPECT_TRUE(std::regex_match(current_utc_iso_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  using namespace std::chrono;
  EXPECT_EQ(*system_time_to_millis(system_clock::time_point(nanoseconds(1'999'999'999))), 1999u);
  EXPECT_FALSE(system_time_to_millis(system_clock::time_point(seconds(-1))).has_value());
}

}  // namespace
}  // namespace tw::text
