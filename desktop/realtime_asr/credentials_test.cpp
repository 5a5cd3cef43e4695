/*
 * Checks credential parsing, WebSocket address normalization, query encoding and the two signed
 * addresses. Parsing and normalization run as tables in which each row holds either the expected
 * value or the expected error text. Signatures are compared with digests computed by the openssl
 * command line, so the expected values do not come from the code under test. The signing tests
 * first pass their inputs through the real parser and normalizer, and so cover the whole path from
 * credential text to finished address.
 */
#include "desktop/realtime_asr/detail/credentials.hpp"

#include <map>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "tests/support/test_support.hpp"

namespace tw::realtime_asr {
namespace {

using Values = std::map<std::string, std::string>;

// A non-empty error marks a row that must be refused. Empty values with an empty error mean that
// parsing succeeds and yields no fields, as in "jsonNothingUsable".
struct ParseCase {
  const char* name;
  std::string text;
  Values values;      // when it parses
  std::string error;  // when it does not
};
void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

class CredentialParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CredentialParse, ReadsTheFormsAndRefusesTheRest) {
  const ParseCase& c = GetParam();
  auto parsed = RealtimeCredential::parse(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.error);
    return;
  }
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->values(), c.values);
}

// The rows pin down where the two forms differ: JSON without a usable member parses to no fields,
// while key=value text without a usable pair is an error. In JSON, numbers, booleans, nulls and
// blank strings are dropped, and names and values are trimmed. In key=value text, commas,
// semicolons and line breaks separate the parts, and a value keeps its own '=' signs, so
// "secret-key=ab==" gives "ab==".
INSTANTIATE_TEST_SUITE_P(
    Forms, CredentialParse,
    ::testing::Values(
        ParseCase{"empty", "  \n ", {}, "实时 ASR 凭证不能为空。"},
        ParseCase{"jsonInvalid", R"({"appId":"a"} x)", {}, "实时 ASR 凭证 JSON 格式无效。"},
        ParseCase{"bracketIsKeyValue", "[1]", {}, "实时 ASR 凭证格式无效，请使用 JSON 或 key=value 多字段格式。"},
        ParseCase{"jsonObject",
                  R"({" App_Id ":" 123 ","API-Key":"k","n":5,"b":true,"z":null,"blank":"  "})",
                  {{"appid", "123"}, {"apikey", "k"}},
                  ""},
        // Of two spellings of one key, the member whose name sorts later byte by byte wins.
        ParseCase{"jsonDuplicateLaterWins", R"({"appId":"first","app_id":"second"})", {{"appid", "second"}}, ""},
        ParseCase{"jsonNumberAppIdIgnored", R"({"appId":1259228442,"secretKey":"s"})", {{"secretkey", "s"}}, ""},
        ParseCase{"jsonNothingUsable", R"({"appId":1})", {}, ""},
        ParseCase{"keyValueSeparators",
                  "appId = 1\r\nSECRET_ID=id;secret-key=ab==,x",
                  {{"appid", "1"}, {"secretid", "id"}, {"secretkey", "ab=="}},
                  ""},
        ParseCase{"keyValueLaterWins", "appid=1,APP ID=2", {{"appid", "2"}}, ""},
        ParseCase{"keyValueEmptyPartsSkipped", "=v,k=,a=b", {{"a", "b"}}, ""},
        ParseCase{"keyValueNothingUsable", "=v,k=", {}, "实时 ASR 凭证格式无效，请使用 JSON 或 key=value 多字段格式。"},
        ParseCase{"keyValueUnicodeLowerCased", "ÄPP=ü", {{"äpp", "ü"}}, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// Lookup ignores case and hyphens, but the error repeats the requested name unchanged, "secretKey"
// rather than "secretkey".
TEST(RealtimeCredential, RequiredNamesTheFieldAsTheCallerWroteIt) {
  auto parsed = RealtimeCredential::parse(R"({"appId":"1"})");
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed->required("APP-ID"), "1");
  auto missing = parsed->required("secretKey");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "实时 ASR 凭证缺少 secretKey 字段。");
}

TEST(RealtimeCredential, NormalizedKeyDropsSpacesHyphensUnderscoresAndLowerCases) {
  EXPECT_EQ(normalize_credential_key("Api_Secret"), "apisecret");
  EXPECT_EQ(normalize_credential_key("secret-Key id"), "secretkeyid");
  // Full lower-casing may turn one character into several.
  EXPECT_EQ(normalize_credential_key("İd"), "i̇d");
}

// The normalized field decides which outcome is expected, so a row that should succeed must fill
// it in.
struct UrlCase {
  const char* name;
  std::string address;
  std::string normalized;  // empty: refused with `error`
  std::string error;
};
void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }

class WsUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WsUrl, AcceptsOnlyWebsocketAddresses) {
  const UrlCase& c = GetParam();
  auto url = normalize_ws_url(c.address);
  if (c.normalized.empty()) {
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, c.error);
    return;
  }
  ASSERT_OK(url);
  // The whole address is compared, so path, port and query must survive while outer blanks go and
  // the scheme is lower-cased.
  EXPECT_EQ(url->buffer(), c.normalized);
}

// "/ws/v1" has no scheme and fails in the URL parser, whereas the https address parses and is
// refused for its scheme; hence the different messages.
INSTANTIATE_TEST_SUITE_P(
    Addresses, WsUrl,
    ::testing::Values(UrlCase{"wss", " wss://nls.example.com/ws/v1?a=1 ", "wss://nls.example.com/ws/v1?a=1", ""},
                      UrlCase{"capitalScheme", "WS://127.0.0.1:9000/x", "ws://127.0.0.1:9000/x", ""},
                      UrlCase{"https", "https://nls.example.com/", "", "实时 ASR provider 必须使用 ws 或 wss 地址。"},
                      UrlCase{"relative", "/ws/v1", "", "实时 ASR WebSocket 地址格式无效。"},
                      UrlCase{"garbage", "wss://exa mple.com", "", "实时 ASR WebSocket 地址格式无效。"}),
    [](const auto& row) { return std::string(row.param.name); });

// The input covers each branch of the encoder: a space becomes '+', the characters "*-._" stay,
// '~' becomes %7E, and the three UTF-8 bytes of the Chinese character are escaped one by one. The
// pairs are given out of order to show the sorting.
TEST(EncodeQuery, SortsByNameAndFormEncodes) {
  EXPECT_EQ(encode_query({{"ts", "1"}, {"signa", "a+b/c="}, {"appid", "x y*-._~中"}}),
            "appid=x+y*-._%7E%E4%B8%AD&signa=a%2Bb%2Fc%3D&ts=1");
  EXPECT_EQ(encode_query({}), "");
}

// ---------------------------------------------------------------- known answers from the command line

std::string openssl(std::vector<std::string> args, const std::string& input) {
  process::SpawnOptions spawn;
  spawn.program = "openssl";
  spawn.args = std::move(args);
  // Input goes through standard input, so messages need no shell quoting and may hold binary
  // bytes.
  spawn.in = process::Stdio::pipe;
  process::RunOptions options;
  options.input = input;
  options.time_limit = std::chrono::seconds(60);
  auto run = process::run(spawn, options);
  if (!run || !run->status.success()) {
    // The failure is recorded without stopping the test; the caller goes on with an empty string.
    ADD_FAILURE() << "openssl failed";
    return {};
  }
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The digest is taken in binary and encoded by a second run, because the base64 must cover the raw
// bytes rather than hexadecimal text. The -A option keeps the result on one line.
std::string cli_hmac_sha1_base64(const std::string& key, const std::string& message) {
  const std::string mac = openssl({"dgst", "-sha1", "-hmac", key, "-binary"}, message);
  return openssl({"base64", "-A"}, mac);
}

// With -r the digest comes first, followed by a space and the input's name, so the cut at the
// first space leaves the hexadecimal digits.
std::string cli_md5_hex(const std::string& message) {
  const std::string line = openssl({"dgst", "-md5", "-r"}, message);
  return line.substr(0, line.find(' '));
}

// Besides letters and digits, base64 uses just '+', '/' and '=', so these three replacements are
// enough. Doing them here keeps the expected address independent of encode_query.
std::string form_encoded_base64(std::string b64) {
  std::string out;
  for (char c : b64) {
    if (c == '+')
      out += "%2B";
    else if (c == '/')
      out += "%2F";
    else if (c == '=')
      out += "%3D";
    else
      out.push_back(c);
  }
  return out;
}

TEST(Signatures, HmacSha1Base64MatchesTheCommandLine) {
  const std::string long_key(80, 'k');  // longer than a block: hashed first
  for (const auto& [key, message] : std::vector<std::pair<std::string, std::string>>{
           {"key", "The quick brown fox jumps over the lazy dog"}, {long_key, "message"}, {"密钥", "签名内容"}}) {
    const std::string mine = hmac_sha1_base64(key, message);
    EXPECT_EQ(mine.size(), 28u);
    EXPECT_EQ(mine, cli_hmac_sha1_base64(key, message)) << key;
  }
  // A literal answer also ties the result to a fixed value, whatever the command line prints.
  EXPECT_EQ(hmac_sha1_base64("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST(Signatures, IflytekAddressKeepsPathReplacesQueryAndSignsWithTheSecretWhenThereIsOne) {
  const std::int64_t ts = 1700000000;
  // The application id "5f8a9c1d" and the timestamp "1700000000" are joined without a separator
  // before hashing.
  const std::string base = cli_md5_hex("5f8a9c1d1700000000");
  ASSERT_EQ(base.size(), 32u);
  struct Row {
    std::string credential;
    std::string key;
  };
  // Both rows sign the same base text; only the key changes, from apiSecret to apiKey when no
  // secret is given.
  for (const Row& row : {Row{"appId=5f8a9c1d,apiKey=key-0123,apiSecret=secret-4567", "secret-4567"},
                         Row{"appId=5f8a9c1d,apiKey=key-0123", "key-0123"}}) {
    auto credential = RealtimeCredential::parse(row.credential);
    ASSERT_OK(credential);
    auto address = normalize_ws_url("wss://rtasr.example.com/v1/ws?old=1");
    ASSERT_OK(address);
    auto signed_address = iflytek_signed_address(*credential, *address, ts);
    ASSERT_OK(signed_address);
    // The old query "old=1" must be gone while the path stays. The names appear in sorted order:
    // appid, signa, ts.
    EXPECT_EQ(signed_address->buffer(), "wss://rtasr.example.com/v1/ws?appid=5f8a9c1d&signa=" +
                                            form_encoded_base64(cli_hmac_sha1_base64(row.key, base)) +
                                            "&ts=1700000000");
  }
  // A secret does not stand in for the key: apiKey is demanded before apiSecret is looked up.
  auto secret_only = RealtimeCredential::parse("appId=1,apiSecret=s");
  ASSERT_OK(secret_only);
  auto refused = iflytek_signed_address(*secret_only, *normalize_ws_url("wss://h/"), ts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "实时 ASR 凭证缺少 apiKey 字段。");
}

TEST(Signatures, TencentAddressSignsHostPathAndSortedQuery) {
  auto credential = RealtimeCredential::parse(R"({"appId":"1259228442","secretId":"AKIDexample","secretKey":"k3y"})");
  ASSERT_OK(credential);
  // The port, the old path and the old query are there to show what happens to each: the port
  // stays in the address, while the path and query are replaced.
  auto address = normalize_ws_url("wss://asr.example.com:8443/old/path?drop=1");
  ASSERT_OK(address);
  TencentSigning signing;
  signing.timestamp = 1700000000;
  signing.voice_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The blanks around the model name must not reach the query or the signed text.
  signing.model_name = "  16k_zh ";
  auto signed_address = tencent_signed_address(*credential, *address, signing);
  ASSERT_OK(signed_address);
  // The expected query is split after secretid, where the signature sorts in; joined directly, the
  // two pieces form the signed query. The expiry is the timestamp plus 86400, so 1700000000 gives
  // 1700086400.
  const std::string query =
      "engine_model_type=16k_zh&expired=1700086400&filter_dirty=0&filter_modal=0&filter_punc=0&needvad=1"
      "&nonce=1700000000&secretid=AKIDexample";
  const std::string tail = "&timestamp=1700000000&voice_format=1&voice_id=0f8fad5b-d9cb-469f-a165-70867728950e";
  // The signing text has the host without its port, and the query without the signature.
  const std::string signature = cli_hmac_sha1_base64("k3y", "asr.example.com/asr/v2/1259228442?" + query + tail);
  EXPECT_EQ(signed_address->buffer(), "wss://asr.example.com:8443/asr/v2/1259228442?" + query +
                                          "&signature=" + form_encoded_base64(signature) + tail);

  // "wss:/path" is a valid absolute URI without a host, so normalization accepts it and the
  // refusal has to come from the signing function.
  auto hostless = tencent_signed_address(*credential, *normalize_ws_url("wss:/path"), signing);
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().text, "腾讯云实时 ASR 地址缺少主机。");
}

TEST(Signatures, UnixSecondsIsZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // Fractions are cut off, not rounded: 999 milliseconds past the second still give 1700000000.
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(1700000000) + milliseconds(999))), 1700000000);
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0);
}

}  // namespace
}  // namespace tw::realtime_asr
