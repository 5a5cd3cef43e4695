#include "sidecar_service/app/logging_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tw::sidecar_service {
namespace {

TEST(JsonLog, RecordShapeAndRedaction) {
  OrderedJson ctx = OrderedJson::parse(
      R"({"apiKey":"k","outer":{"list":[{"Token":"t","tokenCount":3}]},"AUDIO_BASE64":"a","authorization":"b",)"
      R"("api_key":"c","audioBase64":"d","token":"e","tokens":"kept","name":"甲"})");
  const std::string line = format_log_record(LogLevel::warning, "tarvik.app", "api_error", &ctx, {});
  const Json j = Json::parse(line);
  std::vector<std::string> keys;
  const OrderedJson ordered = OrderedJson::parse(line);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "logger", "message", "context"}));
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")));
  EXPECT_EQ(j["level"], "WARNING");
  const Json& c = j["context"];
  for (const char* k : {"apiKey", "AUDIO_BASE64", "authorization", "api_key", "audioBase64", "token"}) {
    EXPECT_EQ(c[k], "[REDACTED]") << k;
  }
  EXPECT_EQ(c["outer"]["list"][0]["Token"], "[REDACTED]");
  EXPECT_EQ(c["outer"]["list"][0]["tokenCount"], 3);
  EXPECT_EQ(c["tokens"], "kept");
  EXPECT_NE(line.find("甲"), std::string::npos);  // written as is, not escaped
}

TEST(JsonLog, TextValuesLoseAssignmentsBearerCredentialsAndKeys) {
  const OrderedJson ctx = {{"detail", "retry with password=hunter2 and Authorization: Bearer abc.def"},
                           {"key", "upstream said sk-abcdefghijklmnop"},
                           {"path", "/v1/access-tokens"},
                           {"clientId", "token_abcdefghijklmnopqrstuv"}};
  const Json c = Json::parse(format_log_record(LogLevel::info, "tarvik.app", "x", &ctx, {}))["context"];
  EXPECT_EQ(c["detail"], "retry with password=[REDACTED] and Authorization: Bearer [REDACTED]");
  EXPECT_EQ(c["key"], "upstream said [REDACTED]");
  EXPECT_EQ(c["path"], "/v1/access-tokens");
  EXPECT_EQ(c["clientId"], "token_abcdefghijklmnopqrstuv");
}

// The matchers the scrubber once ran, kept here as the reference its linear scan must agree with.
std::string scrub_with_matchers(const std::string& text) {
  static const std::regex kBearer(R"((bearer)\s+[^\s,;]+)", std::regex::icase);
  static const std::regex kAssignment(R"(([A-Za-z_][A-Za-z0-9_.-]*)\s*=\s*[^\s&,;]+)");
  static const std::regex kKeys(R"(\b(sk-[A-Za-z0-9_-]{8,}|quorlink_[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9]{8,}|AKIA[0-9A-Z]{16}|xox[abprs]-[A-Za-z0-9-]{8,}))");
  std::string out = std::regex_replace(text, kBearer, "$1 [REDACTED]");
  out = std::regex_replace(out, kAssignment, "$1=[REDACTED]");
  return std::regex_replace(out, kKeys, "[REDACTED]");
}

TEST(JsonLog, LinearScrubAgreesWithTheMatchers) {
  const std::vector<std::string> rows = {
      "retry with password=hunter2 and Authorization: Bearer abc.def",
      "/v1/codex/threads/th-1/messages",
      "a=1&b=2&c=3",
      "name = value, other= x;last =y",
      "x= &y=,z=;w",
      "9abc=1 _x=2 .y=3 a.b-c=4",
      "BEARER\ttok,en; bearer  , Bearer; bearerbearer x",
      "token=Bearer abc",
      "bearer=x y",
      "abearer x=1",
      "sk-abcdefgh sk-abcdefg sk-sk-abcdefghij xsk-abcdefghij -sk-abcdefghij",
      "quorlink_ExampleOnlyNotARealToken_ok quorlink_short",
      "ghp_abcdefgh_ijk ghp_abc",
      "AKIA0123456789ABCDEF AKIA0123456789ABCDEFGH AKIA0123456789abcdef",
      "xoxb-12345678 xoxa-1234 xoxz-12345678 xoxp-abcdefgh-ijkl",
      "upstream said sk-abcdefghijklmnop",
      "中文=值 键 = 值 path=/a/b?c=d",
      "",
      "=",
      "a==b",
      "key=\xE4\xB8\xAD\xE6\x96\x87 more",
  };
  for (const auto& row : rows) EXPECT_EQ(scrub_log_text(row), scrub_with_matchers(row)) << row;

  // Short texts drawn from the characters every rule turns on, with a fixed seed.
  const std::vector<std::string> pieces = {"a", "Z", "_", "9", ".", "-", "=", " ", "\t", "&", ",", ";", "é",
                                           "bearer", "BeArEr", "sk-", "quorlink_", "ghp_", "AKIA", "xoxb-",
                                           "abcdefgh", "ABCDEFGH0123"};
  std::mt19937 rng(20260812);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    ASSERT_EQ(scrub_log_text(text), scrub_with_matchers(text)) << text;
  }
}

TEST(JsonLog, LongTextsAreCutBeforeTheyAreScrubbed) {
  std::string path = "/";
  for (int i = 0; i < 30000; ++i) path += "a=";
  const OrderedJson ctx = {{"path", path}, {"chars", std::string(3000, 'x') + "甲"}, {"wide", std::string(2047, 'y') + "甲乙"}};
  const Json c = Json::parse(format_log_record(LogLevel::info, "tarvik.access", "http_request", &ctx, {}))["context"];
  std::string expected = "/";
  for (int i = 0; i < 1023; ++i) expected += "a=";
  expected += "a";
  EXPECT_EQ(scrub_with_matchers(expected), c["path"].get<std::string>());
  EXPECT_EQ(c["chars"], std::string(2048, 'x'));
  EXPECT_EQ(c["wide"], std::string(2047, 'y') + "甲");  // whole characters, counted as characters
}

TEST(JsonLog, FileRotatesBeforeReachingTheLimit) {
  tw::testing::TempDir dir;
  const auto file = dir / "nested/logs/side.log";
  ASSERT_TRUE(configure_logging({file.string(), 600, 2}).has_value());
  for (int i = 0; i < 40; ++i) log_event(LogLevel::info, "tarvik.test", "line_" + std::to_string(i));
  flush_log();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".1"));
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".2"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".3"));
  for (const auto& p : {file.string(), file.string() + ".1", file.string() + ".2"}) {
    EXPECT_LT(std::filesystem::file_size(p), 600u) << p;
  }
  std::ifstream in(file);
  std::string last, line;
  while (std::getline(in, line)) last = line;
  EXPECT_NE(last.find("line_39"), std::string::npos);
  // A folder that cannot be created fails the configuration.
  tw::testing::write_file(dir / "plain", "x");
  EXPECT_FALSE(configure_logging({(dir / "plain/sub/x.log").string(), 600, 2}).has_value());
}

}  // namespace
}  // namespace tw::sidecar_service
