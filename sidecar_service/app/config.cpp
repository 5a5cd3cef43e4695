/*
 * Turns environment variables and the bootstrap's model catalog into one Settings value, or into
 * the text of the first rule that was broken. build_settings drives it: small helpers read and
 * trim each variable, and the catalog, when given, goes through parse_model_catalog_payload, which
 * hands each base URL to model_base_url. Failures travel up as error results, so a caller gets
 * either complete settings or one message and nothing half-filled. Checks run in a fixed order,
 * and that order decides which message an input with several faults produces.
 */
#include "sidecar_service/app/config.hpp"

#include <unistd.h>

#include <map>
#include <set>

#include "common/decimal.hpp"
#include "common/environment.hpp"
#include "common/percent.hpp"

#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace {

// Fills the first {0} in a message with the item's zero-based index, so the second catalog entry
// is reported as item 1. A pattern without {0} comes back unchanged.
std::string fmt_index(std::string_view pattern, std::size_t index) {
  std::string out(pattern);
  const auto at = out.find("{0}");
  if (at != std::string::npos) out.replace(at, 3, std::to_string(index));
  return out;
}

std::string env_message(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  const auto at = out.find("{0}");
  if (at != std::string::npos) out.replace(at, 3, std::string(name));
  return out;
}

// The fallback stands in only for an unset variable. One that is set but blank is parsed as empty
// text and fails, so an emptied variable stops the start instead of quietly meaning the default.
// Text that is no integer and a value of zero or less get different messages.
Result<std::int64_t> positive_integer(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  const auto raw = env(name);
  const std::string text(tw::text::trim(raw ? *raw : std::string(fallback)));
  const auto v = decimal::parse_integer(text);
  if (!v) return fail(env_message("环境变量 {0} 必须是正整数", name));
  if (*v <= 0) return fail(env_message("环境变量 {0} 必须大于零", name));
  return *v;
}

// Follows the same unset-or-blank rule as positive_integer but accepts fractions, as the two
// settings in seconds need.
Result<double> positive_number(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  const auto raw = env(name);
  const std::string text(tw::text::trim(raw ? *raw : std::string(fallback)));
  const auto v = decimal::parse_number(text);
  if (!v) return fail(env_message("环境变量 {0} 必须是正数", name));
  if (*v <= 0) return fail(env_message("环境变量 {0} 必须大于零", name));
  return *v;
}

// Has no failure case: a variable set to blanks yields an empty string, not the fallback.
std::string text_setting(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  const auto raw = env(name);
  return std::string(tw::text::trim(raw ? *raw : std::string(fallback)));
}

// Whether any character is Unicode White_Space: a character is white exactly when trimming leaves
// nothing of it.
bool contains_white_space(std::string_view s) {
  // Steps by whole characters, not bytes, because a white-space character outside ASCII takes
  // several bytes and could not be recognised from one of them.
  while (!s.empty()) {
    const std::string_view one = tw::text::take_chars(s, 1);
    if (tw::text::trim(one).empty()) return true;
    s.remove_prefix(one.size());
  }
  return false;
}

}  // namespace

// The capture runs once, when the lookup is built, and the returned function owns it. Later
// changes to the process environment are therefore not seen through this lookup.
EnvLookup snapshot_environment() {
  return [env = Environment::capture()](std::string_view name) -> std::optional<std::string> {
    if (auto value = env.get(name)) return std::string(*value);
    return std::nullopt;
  };
}

// Accepts 1 to 128 ASCII characters: a letter or digit first, then letters, digits, dot,
// underscore or hyphen. So "m1" and "a.b-c" pass and "-x" does not. The empty check must come
// first because id[0] is read right after it.
bool is_valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<std::string> model_base_url(std::string_view value, std::size_t item_index) {
  const std::string_view v = tw::text::trim(value);
  const std::string illegal = fmt_index("模型目录第 {0} 项 baseUrl 非法", item_index);
  const std::string scheme_rule = fmt_index("模型目录第 {0} 项 baseUrl 必须使用 HTTPS 或本机 HTTP", item_index);

  // scheme ":" "//" authority path [? query] [# fragment], split the way a lenient URL reader
  // splits it, so that each rule below reports its own fault.
  const auto colon = v.find(':');
  // A missing colon, a bad scheme character and a missing "//" all give the scheme message, since
  // none of them can be HTTPS or local HTTP.
  if (colon == std::string_view::npos || colon == 0) return fail(scheme_rule);
  const std::string scheme = tw::text::ascii_lower(v.substr(0, colon));
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return fail(scheme_rule);
  }
  std::string_view rest = v.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail(scheme_rule);
  rest.remove_prefix(2);
  const auto auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  // The npos case needs its own branch: substr from npos would throw, while a length of npos, as
  // used for authority and path, simply means the rest.
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  const auto path_end = after.find_first_of("?#");
  const std::string_view path = after.substr(0, path_end);

  std::string_view hostport = authority;
  bool has_userinfo = false;
  // Splits at the last '@', so one inside a password stays in the credentials: "u:p@w@h" gives
  // host "h". The credentials are only noted here and refused further down, after the scheme and
  // host rules.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    has_userinfo = true;
    hostport = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  // An IPv6 address must stand in brackets, because its own colons would otherwise be taken for
  // the port separator. "[::1]:9000" gives host "::1" and port "9000", and only a colon may follow
  // the bracket.
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail(illegal);
    host = hostport.substr(1, close - 1);
    const std::string_view tail = hostport.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return fail(illegal);
      port = tail.substr(1);
    }
  } else {
    const auto c = hostport.rfind(':');
    host = hostport.substr(0, c);
    if (c != std::string_view::npos) port = hostport.substr(c + 1);
  }
  if (!port.empty()) {
    for (char ch : port) {
      if (ch < '0' || ch > '9') return fail(illegal);
    }
    // The length test comes before the conversion so that stoi never sees a number too large for
    // int. "99999" has an allowed length but fails the 65535 bound.
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return fail(illegal);
  }
  const std::string lhost = tw::text::ascii_lower(host);

  bool allowed = false;
  if (scheme == "https") allowed = !lhost.empty();
  if (scheme == "http") allowed = lhost == "127.0.0.1" || lhost == "localhost" || lhost == "::1";
  if (!allowed || authority.empty() || contains_white_space(v)) return fail(scheme_rule);
  if (has_userinfo) return fail(fmt_index("模型目录第 {0} 项 baseUrl 禁止包含凭据", item_index));
  // Searches the whole address, so even a bare '?' or '#' with nothing after it is refused.
  if (v.find_first_of("?#") != std::string_view::npos) {
    return fail(fmt_index("模型目录第 {0} 项 baseUrl 禁止包含 query 或 fragment", item_index));
  }
  // Trailing slashes are dropped before the search for "//", so "/v1//" is accepted as "/v1" while
  // "//v1" is refused.
  std::string_view trimmed_path = path;
  while (!trimmed_path.empty() && trimmed_path.back() == '/') trimmed_path.remove_suffix(1);
  const std::string bad_path = fmt_index("模型目录第 {0} 项 baseUrl 包含非法基础路径", item_index);
  if (trimmed_path.find(';') != std::string_view::npos || trimmed_path.find('\\') != std::string_view::npos ||
      trimmed_path.find("//") != std::string_view::npos) {
    return fail(bad_path);
  }
  // Splits first and decodes each segment afterwards, so an escaped slash cannot create a new
  // segment while an escaped dot is still recognised: "/a/%2e%2e/v1" gives "a", "..", "v1" and is
  // refused. Empty pieces, such as the one before the leading slash, are skipped.
  std::vector<std::string> segments;
  for (std::size_t i = 0; i < trimmed_path.size();) {
    const auto slash = trimmed_path.find('/', i);
    const auto end = slash == std::string_view::npos ? trimmed_path.size() : slash;
    if (end > i) segments.push_back(percent::decode(trimmed_path.substr(i, end - i)));
    i = end + 1;
  }
  for (const auto& s : segments) {
    if (s == "." || s == "..") return fail(bad_path);
  }
  // The catalog holds a base address, so one that already ends in the endpoint is refused. The
  // comparison uses decoded segments and is case-sensitive.
  if (segments.size() >= 2 && segments[segments.size() - 2] == "chat" && segments.back() == "completions") {
    return fail(fmt_index("模型目录第 {0} 项 baseUrl 不得包含固定 endpoint", item_index));
  }
  // Starts again from the trimmed input, so case and escapes stay as written. The authority is
  // known to be non-empty by now, so removing slashes cannot reach the "//" after the scheme.
  std::string out(v);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// All or nothing: the first bad item ends the parse and the items before it are discarded. An
// empty array is a valid, empty catalog.
Result<ModelCatalog> parse_model_catalog_payload(const Json& payload) {
  if (!payload.is_array()) return fail("sidecar bootstrap modelCatalog 必须是 JSON 数组");
  static const std::set<std::string> kKeys = {"id",       "displayName", "capability", "enabled", "isDefault",
                                              "provider", "baseUrl",     "modelName",  "apiKey"};
  ModelCatalog catalog;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const Json& item = payload[i];
    // Object keys are unique, so the right count with only known keys means that exactly these
    // keys are present. The lookups by key below depend on this, as indexing a const object with a
    // missing key is undefined.
    bool shape = item.is_object() && item.size() == kKeys.size();
    if (shape) {
      for (const auto& [k, val] : item.items()) {
        (void)val;
        if (kKeys.count(k) == 0) shape = false;
      }
    }
    if (!shape) return fail(fmt_index("模型目录第 {0} 项字段结构无效", i));
    const Json& id = item["id"];
    // The type test must stay first, since get_ref throws on a value that is not a string. Ids are
    // compared exactly, so "A" and "a" are two different ids.
    if (!id.is_string() || !is_valid_model_id(id.get_ref<const std::string&>()) ||
        seen.count(id.get_ref<const std::string&>()) != 0) {
      return fail(fmt_index("模型目录第 {0} 项 id 格式无效或重复", i));
    }
    const Json& name = item["displayName"];
    if (!name.is_string()) return fail(fmt_index("模型目录第 {0} 项 displayName 无效", i));
    const std::string_view display = tw::text::trim(name.get_ref<const std::string&>());
    // The limit counts characters after trimming, not bytes, so Chinese names get the same 100 as
    // Latin ones.
    if (display.empty() || tw::text::char_count(display) > 100) return fail(fmt_index("模型目录第 {0} 项 displayName 无效", i));
    const Json& cap = item["capability"];
    if (!cap.is_string() || (cap != "asr" && cap != "text")) {
      return fail(fmt_index("模型目录第 {0} 项 capability 无效", i));
    }
    if (!item["enabled"].is_boolean() || !item["isDefault"].is_boolean()) {
      return fail(fmt_index("模型目录第 {0} 项状态字段必须是布尔值", i));
    }
    if (!item["provider"].is_string() || item["provider"] != "openai-compatible") {
      return fail(fmt_index("模型目录第 {0} 项 provider 不受支持", i));
    }
    auto nonblank = [&](const char* key) {
      const Json& v = item[key];
      return v.is_string() && !tw::text::trim(v.get_ref<const std::string&>()).empty();
    };
    if (!nonblank("baseUrl")) return fail(fmt_index("模型目录第 {0} 项 baseUrl 无效", i));
    if (!nonblank("modelName")) return fail(fmt_index("模型目录第 {0} 项 modelName 无效", i));
    if (!nonblank("apiKey")) return fail(fmt_index("模型目录第 {0} 项 apiKey 无效", i));
    auto base = model_base_url(item["baseUrl"].get_ref<const std::string&>(), i);
    if (!base) return fail(base.error());
    ModelCatalogItem m;
    m.id = id.get<std::string>();
    m.display_name = std::string(display);
    m.capability = cap.get<std::string>();
    m.enabled = item["enabled"].get<bool>();
    m.is_default = item["isDefault"].get<bool>();
    m.provider = "openai-compatible";
    m.base_url = std::move(*base);
    m.model_name = std::string(tw::text::trim(item["modelName"].get_ref<const std::string&>()));
    m.api_key = std::string(tw::text::trim(item["apiKey"].get_ref<const std::string&>()));
    // Must come before the push_back, which moves the id out of m.
    seen.insert(m.id);
    catalog.push_back(std::move(m));
  }
  return catalog;
}

// Stops at the first bad value. Settings that are not assigned here, such as the body, audio and
// text limits, keep the defaults of the struct.
Result<Settings> build_settings(const EnvLookup& env, const Json& catalog_payload) {
  Settings s;
  auto rate = positive_integer(env, "TARVIK_CLIENT_RATE_LIMIT_PER_MINUTE", "60");
  if (!rate) return fail(rate.error());
  s.client_rate_limit_per_minute = *rate;
  auto quota = positive_integer(env, "TARVIK_CLIENT_DAILY_QUOTA", "10000");
  if (!quota) return fail(quota.error());
  s.client_daily_quota = *quota;
  s.quota_database_file = text_setting(env, "TARVIK_QUOTA_DATABASE_FILE", "data/tarvik-quota.sqlite3");
  s.access_token_database_file =
      text_setting(env, "TARVIK_ACCESS_TOKEN_DATABASE_FILE", "data/tarvik-access-tokens.sqlite3");

  // With a null payload the settings keep the empty catalog they start with, so model_catalog is
  // not null either way.
  if (!catalog_payload.is_null()) {
    auto catalog = parse_model_catalog_payload(catalog_payload);
    if (!catalog) return fail(catalog.error());
    s.model_catalog = std::make_shared<const ModelCatalog>(std::move(*catalog));
  }

  auto timeout = positive_number(env, "TARVIK_REQUEST_TIMEOUT_SECONDS", "30.0");
  if (!timeout) return fail(timeout.error());
  s.request_timeout_seconds = *timeout;
  auto limit = positive_integer(env, "TARVIK_CONCURRENCY_LIMIT", "8");
  if (!limit) return fail(limit.error());
  s.concurrency_limit = *limit;
  auto wait = positive_number(env, "TARVIK_CONCURRENCY_WAIT_SECONDS", "1.0");
  if (!wait) return fail(wait.error());
  s.concurrency_wait_seconds = *wait;
  s.log_file = text_setting(env, "TARVIK_LOG_FILE", "logs/tarvik-server.log");
  auto max_bytes = positive_integer(env, "TARVIK_LOG_MAX_BYTES", "10485760");
  if (!max_bytes) return fail(max_bytes.error());
  s.log_max_bytes = *max_bytes;
  auto backups = positive_integer(env, "TARVIK_LOG_BACKUP_COUNT", "5");
  if (!backups) return fail(backups.error());
  s.log_backup_count = *backups;

  const auto flag = env("TARVIK_ENABLE_DEV_BEARER_TOKEN");
  // Only "1", with blanks around it allowed, turns the token on; "true" or "01" leave it off
  // without an error.
  s.enable_dev_bearer_token = flag && tw::text::trim(*flag) == "1";
  if (s.enable_dev_bearer_token) {
    const auto primary = env("TARVIK_DEV_ACCESS_TOKEN");
    std::string token(tw::text::trim(primary ? *primary : std::string()));
    // The second variable is consulted when the first is unset or blank. If both give nothing, the
    // message names only the first.
    if (token.empty()) {
      const auto older = env("TARVIK_DEV_BEARER_TOKEN");
      token = std::string(tw::text::trim(older ? *older : std::string()));
    }
    if (token.empty()) return fail("缺少必填环境变量：TARVIK_DEV_ACCESS_TOKEN");
    // Both tests are needed: 30 letters and two Chinese characters make 32 characters but are not
    // ASCII. The message states the rule and does not repeat the token.
    if (tw::text::char_count(token) < 32 || !is_ascii(token)) return fail("TARVIK_DEV_ACCESS_TOKEN 至少需要 32 个 ASCII 字符");
    s.dev_bearer_token = std::move(token);
  }
  s.home_folder = env("HOME").value_or(std::string());
  return s;
}

}  // namespace tw::sidecar_service
