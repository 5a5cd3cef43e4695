#pragma once
// The sidecar's settings: read once from the environment (limits, files, the development token)
// and the bootstrap frame (the model catalog), validated strictly, then never changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tw::sidecar_service {

struct ModelCatalogItem {
  std::string id;
  std::string display_name;
  std::string capability;  // "asr" or "text"
  bool enabled = false;
  bool is_default = false;
  // Private: these reach only the upstream call, never an answer, a log line or an error text.
  std::string provider;
  std::string base_url;
  std::string model_name;
  std::string api_key;
};

using ModelCatalog = std::vector<ModelCatalogItem>;

struct Settings {
  std::int64_t client_rate_limit_per_minute = 60;
  std::int64_t client_daily_quota = 10000;
  std::string quota_database_file = "data/tarvik-quota.sqlite3";
  std::string access_token_database_file = "data/tarvik-access-tokens.sqlite3";
  std::string public_base_url = "http://127.0.0.1:18080";
  std::shared_ptr<const ModelCatalog> model_catalog = std::make_shared<const ModelCatalog>();
  double request_timeout_seconds = 30.0;
  std::int64_t concurrency_limit = 8;
  double concurrency_wait_seconds = 1.0;
  std::int64_t max_body_bytes = 138412032;
  std::int64_t max_audio_bytes = 100663296;
  std::int64_t max_text_chars = 20000;
  std::string log_file = "logs/tarvik-server.log";
  std::int64_t log_max_bytes = 10485760;
  std::int64_t log_backup_count = 5;
  bool enable_dev_bearer_token = false;
  std::string dev_bearer_token;
  std::string home_folder;  // the user's home: the one folder the image preview serves from
};

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment as it is at start-up, copied once; the only reader of the environment.
EnvLookup snapshot_environment();

// Builds the settings from the environment and the bootstrap frame's `modelCatalog` (null: an
// empty catalog). The error is the Chinese reason.
Result<Settings> build_settings(const EnvLookup& env, const Json& catalog_payload = nullptr);

// The catalog check shared by the bootstrap and the reload. Errors name the item index and field.
Result<ModelCatalog> parse_model_catalog_payload(const Json& payload);
Result<std::string> model_base_url(std::string_view value, std::size_t item_index);

bool is_valid_model_id(std::string_view id);

}  // namespace tw::sidecar_service
