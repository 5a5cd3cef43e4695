#pragma once
// The credential text of a realtime model read into named values, the check of its service
// address, and the pieces the providers' signed addresses are made of.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "common/result.hpp"
#include "desktop/private_models/private_models.hpp"

namespace tw::realtime_asr {

// Spaces, hyphens and underscores removed, the rest lower-cased (full Unicode), so that "App_Id",
// "app-id" and "APPID" name the same value; the probe of a saved model reads credentials alike.
using private_models::normalize_credential_key;

class RealtimeCredential {
 public:
  // A JSON object of texts, or key=value entries separated by line feeds, commas or semicolons.
  static Result<RealtimeCredential> parse(std::string_view text);

  // The value, or the missing-field text naming `name` as the caller spelled it.
  Result<std::string> required(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// A ws or wss address, scheme lower-cased; path, query and port as given.
Result<boost::urls::url> normalize_ws_url(std::string_view address);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pairs in ascending byte order of their names, form-encoded and joined with "&".
std::string encode_query(QueryPairs pairs);

// HMAC-SHA1 of the message under the key, in standard Base64 (28 characters).
std::string hmac_sha1_base64(std::string_view key, std::string_view message);

// The iFlytek address: the base address with its query replaced by appid, signa and ts.
Result<boost::urls::url> iflytek_signed_address(const RealtimeCredential& credential, boost::urls::url address,
                                                std::int64_t ts);

// The Tencent Cloud address: path "/asr/v2/<appid>", the query every parameter with its signature.
struct TencentSigning {
  std::int64_t timestamp = 0;
  std::string voice_id;
  std::string model_name;
};
Result<boost::urls::url> tencent_signed_address(const RealtimeCredential& credential, boost::urls::url address,
                                                const TencentSigning& signing);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace tw::realtime_asr
