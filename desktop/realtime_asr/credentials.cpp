/*
 * Turns credential text into fields stored under normalized names and builds the signed WebSocket
 * addresses for iFlytek and Tencent. A caller first parses the credential and normalizes the
 * address, then hands both, with a time in Unix seconds, to one of the two signing functions.
 * These look up their fields, compute an HMAC-SHA1 signature and replace the address's query. A
 * missing field or unusable address comes back as an error Result, and no state is kept between
 * calls.
 */
#include "desktop/realtime_asr/detail/credentials.hpp"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace tw::realtime_asr {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

Result<RealtimeCredential> RealtimeCredential::parse(std::string_view raw) {
  const std::string_view whole = text::trim(raw);
  if (whole.empty()) return fail("实时 ASR 凭证不能为空。");
  auto fields = private_models::realtime_credential_fields(whole);
  if (!fields) return fail(fields.error());
  RealtimeCredential out;
  out.values_ = std::move(*fields);
  return out;
}

// The name is normalized like the stored keys, so "APP-ID" and "app_id" both reach the entry
// "appid".
std::optional<std::string> RealtimeCredential::find(std::string_view name) const {
  const auto it = values_.find(normalize_credential_key(text::trim(name)));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> RealtimeCredential::required(std::string_view name) const {
  if (auto v = find(name)) return *v;
  return fail("实时 ASR 凭证缺少 " + std::string(name) + " 字段。");
}

Result<boost::urls::url> normalize_ws_url(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(text::trim(address));
  if (!parsed) return fail("实时 ASR WebSocket 地址格式无效。");
  // The parse result only views the caller's text; this copy owns its characters, so it can be
  // edited and returned.
  boost::urls::url url(*parsed);
  const std::string scheme = text::ascii_lower(url.scheme());
  if (scheme != "ws" && scheme != "wss") return fail("实时 ASR provider 必须使用 ws 或 wss 地址。");
  url.set_scheme(scheme);
  return url;
}

std::string encode_query(QueryPairs pairs) {
  // Names are compared before encoding, and pairs with equal names keep their given order. The
  // Tencent signature covers the resulting text, so a change of order changes the signature.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto append = [](std::string& out, std::string_view s) {
    // Bytes must be unsigned here: as a negative char, a UTF-8 byte such as 0xE4 would index
    // outside kHex instead of giving "%E4".
    for (unsigned char c : s) {
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                        c == '-' || c == '.' || c == '_';
      if (kept) {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append(out, name);
    out.push_back('=');
    append(out, value);
  }
  return out;
}

// The 20-byte digest becomes 28 base64 characters, which may include '+', '/' and '=' and so need
// encode_query before going into an address.
std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
  const crypto::Bytes mac = crypto::hmac_sha1(key, message);
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

Result<boost::urls::url> iflytek_signed_address(const RealtimeCredential& credential, boost::urls::url address,
                                                std::int64_t ts) {
  // Both appId and apiKey are required, even when apiSecret is present and does the signing.
  auto app_id = credential.required("appId");
  if (!app_id) return fail(app_id.error());
  auto api_key = credential.required("apiKey");
  if (!api_key) return fail(api_key.error());
  const std::optional<std::string> api_secret = credential.find("apiSecret");
  const std::string ts_text = std::to_string(ts);
  const std::string base = crypto::to_hex(crypto::md5(*app_id + ts_text));
  // The signed message is the hexadecimal text of the MD5 digest, not its raw bytes.
  const std::string signa = hmac_sha1_base64(api_secret ? *api_secret : *api_key, base);
  address.set_encoded_query(encode_query({{"appid", *app_id}, {"signa", signa}, {"ts", ts_text}}));
  return address;
}

Result<boost::urls::url> tencent_signed_address(const RealtimeCredential& credential, boost::urls::url address,
                                                const TencentSigning& signing) {
  auto app_id = credential.required("appId");
  if (!app_id) return fail(app_id.error());
  auto secret_id = credential.required("secretId");
  if (!secret_id) return fail(secret_id.error());
  auto secret_key = credential.required("secretKey");
  if (!secret_key) return fail(secret_key.error());
  if (address.host().empty()) return fail("腾讯云实时 ASR 地址缺少主机。");
  address.set_path("/asr/v2/" + *app_id);
  const std::string ts = std::to_string(signing.timestamp);
  QueryPairs pairs = {
      {"engine_model_type", trimmed(signing.model_name)},
      {"expired", std::to_string(signing.timestamp + 86400)},
      {"filter_dirty", "0"},
      {"filter_modal", "0"},
      {"filter_punc", "0"},
      {"needvad", "1"},
      {"nonce", ts},
      {"secretid", *secret_id},
      {"timestamp", ts},
      {"voice_format", "1"},
      {"voice_id", signing.voice_id},
  };
  // The host is taken without its port, and pairs is copied because the signature, computed from
  // this text, is appended to it afterwards.
  const std::string signing_text =
      std::string(address.encoded_host()) + std::string(address.encoded_path()) + "?" + encode_query(pairs);
  pairs.emplace_back("signature", hmac_sha1_base64(*secret_key, signing_text));
  // Sorting again puts "signature" between "secretid" and "timestamp".
  address.set_encoded_query(encode_query(std::move(pairs)));
  return address;
}

}  // namespace tw::realtime_asr
