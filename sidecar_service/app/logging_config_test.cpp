#include "sidecar_service/app/logging_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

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
