/*
 * Pins down the settings, the catalog rules and the listen address through tables of inputs and
 * exact results. Environments are plain maps wrapped as lookups, so the process's own variables
 * play no part. The Chinese messages are compared in full, so changing a text or the order of the
 * checks shows up here as well as changing a rule. The listen address functions come from main.hpp
 * and share the same lookup type.
 */
#include "sidecar_service/app/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "sidecar_service/app/main.hpp"

namespace tw::sidecar_service {
namespace {

// The map is captured by value because callers pass temporaries that are gone before the lookup is
// used. A missing key reads as unset, while a key with "" reads as set but empty; the tests rely
// on that difference.
EnvLookup env_of(std::map<std::string, std::string> m) {
  return [m](std::string_view name) -> std::optional<std::string> {
    const auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The numbers are written out again instead of being taken from a fresh Settings, so a change to a
// fallback in build_settings is noticed even if the struct's default changes with it.
TEST(Settings, DefaultsWhenNothingIsSet) {
  auto s = build_settings(env_of({}));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->client_rate_limit_per_minute, 60);
  EXPECT_EQ(s->client_daily_quota, 10000);
  EXPECT_EQ(s->concurrency_limit, 8);
  EXPECT_DOUBLE_EQ(s->request_timeout_seconds, 30.0);
  EXPECT_DOUBLE_EQ(s->concurrency_wait_seconds, 1.0);
  EXPECT_EQ(s->log_max_bytes, 10485760);
  EXPECT_EQ(s->log_backup_count, 5);
  EXPECT_EQ(s->max_body_bytes, 138412032);
  EXPECT_EQ(s->quota_database_file, "data/tarvik-quota.sqlite3");
  EXPECT_FALSE(s->enable_dev_bearer_token);
  EXPECT_TRUE(s->model_catalog->empty());
}

TEST(Settings, EveryInvalidValueStopsTheStartWithItsText) {
  const std::string dev32(32, 'k');
  // Each row sets only what it needs and leaves the rest at valid defaults, so the expected text
  // can come from one fault alone. The empty limit shows that set-but-empty is not unset. The
  // token rows sit at the edge: 31 letters are one short, and 30 letters plus two Chinese
  // characters reach 32 but are not ASCII.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> rows = {
      {{{"TARVIK_CONCURRENCY_LIMIT", "0"}}, "环境变量 TARVIK_CONCURRENCY_LIMIT 必须大于零"},
      {{{"TARVIK_CONCURRENCY_LIMIT", "eight"}}, "环境变量 TARVIK_CONCURRENCY_LIMIT 必须是正整数"},
      {{{"TARVIK_CONCURRENCY_LIMIT", ""}}, "环境变量 TARVIK_CONCURRENCY_LIMIT 必须是正整数"},
      {{{"TARVIK_CLIENT_DAILY_QUOTA", "-5"}}, "环境变量 TARVIK_CLIENT_DAILY_QUOTA 必须大于零"},
      {{{"TARVIK_LOG_BACKUP_COUNT", "1.5"}}, "环境变量 TARVIK_LOG_BACKUP_COUNT 必须是正整数"},
      {{{"TARVIK_REQUEST_TIMEOUT_SECONDS", "0"}}, "环境变量 TARVIK_REQUEST_TIMEOUT_SECONDS 必须大于零"},
      {{{"TARVIK_REQUEST_TIMEOUT_SECONDS", "soon"}}, "环境变量 TARVIK_REQUEST_TIMEOUT_SECONDS 必须是正数"},
      {{{"TARVIK_CONCURRENCY_WAIT_SECONDS", "inf"}}, "环境变量 TARVIK_CONCURRENCY_WAIT_SECONDS 必须是正数"},
      {{{"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"}}, "缺少必填环境变量：TARVIK_DEV_ACCESS_TOKEN"},
      {{{"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"}, {"TARVIK_DEV_ACCESS_TOKEN", std::string(31, 'k')}},
       "TARVIK_DEV_ACCESS_TOKEN 至少需要 32 个 ASCII 字符"},
      {{{"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"}, {"TARVIK_DEV_ACCESS_TOKEN", std::string(30, 'k') + "密钥"}},
       "TARVIK_DEV_ACCESS_TOKEN 至少需要 32 个 ASCII 字符"},
  };
  for (const auto& [env, text] : rows) {
    auto s = build_settings(env_of(env));
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error().text, text);
  }
  // Covers two allowances at once: blanks around the flag, and a token found under the second
  // variable name when the first is unset. The token has exactly 32 characters, the shortest
  // length accepted.
  auto on = build_settings(env_of({{"TARVIK_ENABLE_DEV_BEARER_TOKEN", " 1 "}, {"TARVIK_DEV_BEARER_TOKEN", dev32}}));
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->dev_bearer_token, dev32);
  // Any other spelling means off, not an error, so no token is asked for and the build succeeds.
  for (const char* flag : {"true", "yes", "01"}) {
    auto off = build_settings(env_of({{"TARVIK_ENABLE_DEV_BEARER_TOKEN", flag}}));
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->enable_dev_bearer_token);
  }
}

// A valid item that still needs normalising: blanks around the name, model and key, and a slash at
// the end of the address.
Json item(std::string id = "m1") {
  return {{"id", id},           {"displayName", " 文本 "},
          {"capability", "text"}, {"enabled", true},
          {"isDefault", false},  {"provider", "openai-compatible"},
          {"baseUrl", "https://api.example.com/v1/"}, {"modelName", " gpt "},
          {"apiKey", " sk-1 "}};
}

TEST(ModelCatalog, ItemsAreCheckedInOrderAndNormalised) {
  auto ok = parse_model_catalog_payload(Json::array({item()}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)[0].base_url, "https://api.example.com/v1");
  EXPECT_EQ((*ok)[0].display_name, "文本");
  EXPECT_EQ((*ok)[0].api_key, "sk-1");
  EXPECT_TRUE(parse_model_catalog_payload(Json::array())->empty());

  // Starts from a fresh valid item on each call, so a row differs from a good catalog in one field
  // only.
  auto with = [](const char* key, Json v) {
    Json i = item();
    i[key] = std::move(v);
    return Json::array({i});
  };
  // These two break the shape rule from both sides, with ten keys and with eight where nine are
  // required.
  Json extra = item();
  extra["more"] = 1;
  Json missing = item();
  missing.erase("apiKey");
  // Indexes in the texts count from zero, so the repeated id is reported at item 1, the second
  // entry. The name of 101 letters is one over the limit, and the number 1 shows that "enabled"
  // takes a real boolean only.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json::object(), "sidecar bootstrap modelCatalog 必须是 JSON 数组"},
      {Json::array({extra}), "模型目录第 0 项字段结构无效"},
      {Json::array({missing}), "模型目录第 0 项字段结构无效"},
      {Json::array({item("a"), item("a")}), "模型目录第 1 项 id 格式无效或重复"},
      {with("id", "-x"), "模型目录第 0 项 id 格式无效或重复"},
      {with("displayName", " "), "模型目录第 0 项 displayName 无效"},
      {with("displayName", std::string(101, 'n')), "模型目录第 0 项 displayName 无效"},
      {with("capability", "image"), "模型目录第 0 项 capability 无效"},
      {with("enabled", 1), "模型目录第 0 项状态字段必须是布尔值"},
      {with("provider", "other"), "模型目录第 0 项 provider 不受支持"},
      {with("baseUrl", " "), "模型目录第 0 项 baseUrl 无效"},
      {with("modelName", ""), "模型目录第 0 项 modelName 无效"},
      {with("apiKey", 5), "模型目录第 0 项 apiKey 无效"},
  };
  for (const auto& [payload, text] : rows) {
    auto r = parse_model_catalog_payload(payload);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, text);
  }
}

TEST(ModelCatalog, BaseUrlRules) {
  // The index passed below is 2, not 0, so the failing rows also prove that the given index
  // reaches the message.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1"},
      {"http://localhost:11434", "http://localhost:11434"},
      {"http://[::1]:9000/api", "http://[::1]:9000/api"},
      {" https://h.example.com ", "https://h.example.com"},
  };
  for (const auto& [in, out] : ok) {
    auto r = model_base_url(in, 2);
    ASSERT_TRUE(r.has_value()) << in << ": " << r.error();
    EXPECT_EQ(*r, out);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://api.example.com/v1", "模型目录第 2 项 baseUrl 必须使用 HTTPS 或本机 HTTP"},
      {"ftp://h.example.com", "模型目录第 2 项 baseUrl 必须使用 HTTPS 或本机 HTTP"},
      {"https:///v1", "模型目录第 2 项 baseUrl 必须使用 HTTPS 或本机 HTTP"},
      {"https://h.example.com/a b", "模型目录第 2 项 baseUrl 必须使用 HTTPS 或本机 HTTP"},
      {"https://h.example.com:99999", "模型目录第 2 项 baseUrl 非法"},
      {"https://user:pw@h.example.com", "模型目录第 2 项 baseUrl 禁止包含凭据"},
      {"https://h.example.com/v1?x=1", "模型目录第 2 项 baseUrl 禁止包含 query 或 fragment"},
      {"https://h.example.com/v1#top", "模型目录第 2 项 baseUrl 禁止包含 query 或 fragment"},
      {"https://h.example.com/a/../v1", "模型目录第 2 项 baseUrl 包含非法基础路径"},
      {"https://h.example.com/a/%2e%2e/v1", "模型目录第 2 项 baseUrl 包含非法基础路径"},
      {"https://h.example.com//v1", "模型目录第 2 项 baseUrl 包含非法基础路径"},
      {"https://h.example.com/v1;p=1", "模型目录第 2 项 baseUrl 包含非法基础路径"},
      {"https://h.example.com/v1/chat/completions", "模型目录第 2 项 baseUrl 不得包含固定 endpoint"},
  };
  for (const auto& [in, text] : bad) {
    auto r = model_base_url(in, 2);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().text, text) << in;
  }
}

TEST(ListenAddress, HostAndPortRules) {
  // The host is bound as a literal and named in the start line as it was configured.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> hosts = {
      {std::nullopt, "127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1", "localhost"},
      {" localhost ", "127.0.0.1", "localhost"},
      {" ::1 ", "::1", "::1"},
      {"127.8.9.10", "127.8.9.10", "127.8.9.10"},
  };
  for (const auto& [configured, bind, name] : hosts) {
    std::map<std::string, std::string> env;
    if (configured) env["TARVIK_SIDECAR_HOST"] = *configured;
    auto h = sidecar_host(env_of(env));
    ASSERT_TRUE(h.has_value()) << configured.value_or("unset");
    EXPECT_EQ(h->bind, bind);
    EXPECT_EQ(h->name, name);
  }
  for (const char* bad : {"0.0.0.0", "192.168.0.4", "LOCALHOST", "", "::", "example.com"}) {
    auto r = sidecar_host(env_of({{"TARVIK_SIDECAR_HOST", bad}}));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text, "TARVIK_SIDECAR_HOST 必须是回环地址");
  }
  // The last argument is the fallback for an unset variable; a configured port may have blanks
  // around it.
  EXPECT_EQ(*sidecar_port(env_of({}), "TARVIK_SIDECAR_PORT", "18080"), 18080);
  EXPECT_EQ(*sidecar_port(env_of({{"TARVIK_SIDECAR_PORT", " 18080 "}}), "TARVIK_SIDECAR_PORT", "18080"), 18080);
  // 1023 and 65536 lie just outside the two ends of the range.
  EXPECT_EQ(sidecar_port(env_of({{"TARVIK_SIDECAR_PORT", "1023"}}), "TARVIK_SIDECAR_PORT", "18080").error().text,
            "TARVIK_SIDECAR_PORT 必须是 1024 到 65535");
  EXPECT_EQ(sidecar_port(env_of({{"TARVIK_SIDECAR_PORT", "65536"}}), "TARVIK_SIDECAR_PORT", "18080").error().text,
            "TARVIK_SIDECAR_PORT 必须是 1024 到 65535");
  // Text that is not a number gets a message of its own, distinct from the range one.
  EXPECT_EQ(sidecar_port(env_of({{"TARVIK_SIDECAR_PORT", "80a"}}), "TARVIK_SIDECAR_PORT", "18080").error().text,
            "TARVIK_SIDECAR_PORT 必须是有效端口");
}

}  // namespace
}  // namespace tw::sidecar_service
