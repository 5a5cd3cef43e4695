#pragma once
// Private models: the user's model endpoints and their credentials. The records live in
// "private-models.json" in the application data directory, the keys in the system credential
// store (one entry per model id), and every operation reads the file anew. Rewrites of the file
// happen under one process-wide lock and replace it by rename, so concurrent saves lose nothing
// and readers see a whole file.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/credential_store.hpp"

namespace tw::private_models {

namespace fs = std::filesystem;

enum class PrivateModelCapability { asr, text };
std::string_view capability_name(PrivateModelCapability capability);
std::optional<PrivateModelCapability> capability_from(std::string_view name);

inline constexpr std::string_view kOpenAiCompatible = "openai-compatible";
inline constexpr std::string_view kAliyunRealtimeAsr = "aliyun-realtime-asr";
inline constexpr std::string_view kIflytekRealtimeAsr = "iflytek-realtime-asr";
inline constexpr std::string_view kTencentRealtimeAsr = "tencent-realtime-asr";

inline constexpr std::string_view kMetadataFileName = "private-models.json";
inline constexpr std::string_view kMetadataTempFileName = "private-models.json.tmp";
// The credential store's service for the model keys; the account is the model id.
inline constexpr std::string_view kCredentialService = "com.tidewell.desktop.private-models";
inline constexpr std::string_view kDisabledModelKeyPlaceholder = "disabled-model-without-runtime-credential";

struct PrivateModelRecord {
  std::string id;
  std::string display_name;
  PrivateModelCapability capability = PrivateModelCapability::text;
  bool enabled = false;
  bool is_default = false;
  std::string provider;
  std::string vendor_key;
  std::string model_key;
  std::string base_url;
  std::string model_name;
  // Only ever read from a hand-edited file. Empty once the credential store holds it; a key the
  // store refused is kept here, and in the file, until a later read moves it.
  std::string api_key;
  bool has_api_key = false;

  bool operator==(const PrivateModelRecord&) const = default;
};

// The members in their declared order; `apiKey` never, `vendorKey` and `modelKey` only when set.
OrderedJson record_to_json(const PrivateModelRecord& record);
// The file's exact form: two blanks per level, no line feed at the end, "[]" when empty.
// `apiKey` appears only for a key the credential store has not taken yet.
std::string serialize_metadata(const std::vector<PrivateModelRecord>& records);
// The records of the file's text; the error is the reader's text (without the file prefix).
Result<std::vector<PrivateModelRecord>> parse_metadata(std::string_view text);

struct SavePrivateModelRequest {
  std::optional<std::string> id;
  std::string display_name;
  PrivateModelCapability capability = PrivateModelCapability::text;
  bool enabled = false;
  bool is_default = false;
  std::string provider;
  std::optional<std::string> vendor_key;
  std::optional<std::string> model_key;
  std::string base_url;
  std::string model_name;
  std::optional<std::string> api_key;
};

// The command's argument: an object, or an array of the eleven values in declared order.
Result<SavePrivateModelRequest> parse_save_request(const Json& value);

// The first rule the request breaks, with its message.
Status validate_request(const SavePrivateModelRequest& request);
bool valid_model_id(std::string_view text);

struct PublicModelCatalogRecord {
  std::string id;
  std::string display_name;
  PrivateModelCapability capability = PrivateModelCapability::text;
  bool enabled = false;
  bool is_default = false;
};
OrderedJson public_record_to_json(const PublicModelCatalogRecord& record);

struct PrivateModelRuntimeRecord {
  std::string provider;
  std::string base_url;
  std::string model_name;
  std::string api_key;
};

// How the connectivity probe reaches endpoints. Production uses the defaults: the system trust
// store and a 15-second limit.
struct ProbeSettings {
  std::chrono::milliseconds total_timeout{15000};
  std::chrono::milliseconds connect_timeout{15000};
  // A PEM file of trusted authorities instead of the system's.
  std::optional<std::string> ca_file;
  std::size_t max_body = 4 * 1024 * 1024;
};

struct PrivateModelTestFailure {
  std::string code;
  std::string message;
  bool internal = false;
};
using TestOutcome = expected<std::string, PrivateModelTestFailure>;

// The probe's decision for a save: connection settings changed, or a new key came.
bool private_model_save_requires_probe(const PrivateModelRecord* existing, const SavePrivateModelRequest& request);
// The one value sent as the speech probe: a 46-byte silent WAV.
std::string probe_wav();
std::string build_asr_probe_body(const std::string& model_name);
std::string build_text_probe_body(const std::string& model_name);

// A realtime provider's credential, as the probe checks it and the recogniser signs with it.
// Keys are compared without spaces, '-' and '_' and in lower case.
std::string normalize_credential_key(std::string_view key);
// The fields of a trimmed, non-empty credential: a JSON object of texts, or key=value entries
// separated by line feeds, commas or semicolons; blank keys and values are left out.
Result<std::map<std::string, std::string>> realtime_credential_fields(std::string_view credential);

// The catalog with credentials as the sidecar takes it. `keys_unavailable`: the credential store
// could not answer for some model (a keyring not unlocked yet), which went in disabled.
struct SidecarCatalog {
  std::string json;
  bool keys_unavailable = false;
};

// Everything the subsystem needs, given as values: the data directory as the framework resolved
// it, the credential store and the probe's settings.
class PrivateModels {
 public:
  PrivateModels(Result<fs::path> data_dir, std::shared_ptr<platform::CredentialStore> credentials,
                ProbeSettings probe = {});

  Result<fs::path> metadata_path() const;
  Result<std::vector<PrivateModelRecord>> read_metadata() const;
  Status write_metadata(const std::vector<PrivateModelRecord>& records) const;

  // The whole list in the interface form after the change.
  Result<std::vector<PrivateModelRecord>> save(const SavePrivateModelRequest& request) const;
  Result<std::vector<PrivateModelRecord>> remove(std::string_view model_id) const;

  Result<std::vector<PrivateModelRecord>> list() const;
  Result<std::vector<PublicModelCatalogRecord>> public_catalog() const;
  Result<SidecarCatalog> sidecar_catalog() const;
  Result<PrivateModelRuntimeRecord> runtime(std::string_view model_id, PrivateModelCapability capability) const;

  TestOutcome test(const SavePrivateModelRequest& request) const;
  // The save command's body: the probe when needed, then the save; the saved record.
  Result<PrivateModelRecord> save_command(const SavePrivateModelRequest& request) const;

 private:
  Result<std::vector<PrivateModelRecord>> read_locked(const fs::path& path) const;
  Status write_locked(const fs::path& path, const std::vector<PrivateModelRecord>& records) const;
  Result<std::string> stored_key(const std::string& model_id) const;
  Result<std::vector<PrivateModelRecord>> interface_form(std::vector<PrivateModelRecord> records) const;

  Result<fs::path> data_dir_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  ProbeSettings probe_;
};

// What the private models are handed: the credential store of the keys and the probe's settings.
// The shell builds one with the session's Secret Service and hands it to the commands, the voice run
// and the sidecar's catalog; tests hand in a fake store.
struct PrivateModelServices {
  std::shared_ptr<platform::CredentialStore> credentials;
  ProbeSettings probe;
};

// The models of this application's data folder, over the services given.
PrivateModels private_models_of(const framework::AppHandle& app, const PrivateModelServices& services);

// The three commands as the shell's table runs them, window check included. The reply of a
// failed save or delete is the desktop error log's answer.
Result<OrderedJson> save_private_model_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                               std::string_view window, const Json& args);
Status delete_private_model_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                    std::string_view window, const Json& args);
Result<OrderedJson> test_private_model_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                               std::string_view window, const Json& args);
// The hub's two lists: every record in the interface form, and the secret-free catalog. A read
// failure answers with the desktop error log's text.
Result<OrderedJson> list_private_models_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                                std::string_view window);
Result<OrderedJson> list_public_model_catalog_command(const framework::AppHandle& app,
                                                      const PrivateModelServices& services, std::string_view window);

inline constexpr std::string_view kSaveTaskAborted = "模型保存后台任务异常退出";
inline constexpr std::string_view kDeleteTaskAborted = "模型删除后台任务异常退出";
inline constexpr std::string_view kTestTaskAborted = "模型测试后台任务异常退出";

}  // namespace tw::private_models
