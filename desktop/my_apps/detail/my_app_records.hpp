#pragma once
// The stored apps and what crosses the RPC boundary about them: the record and its document
// "my-apps.json", the request records with their checks, and the app as it is answered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::my_apps {

namespace fs = std::filesystem;

enum class MyAppAccessType { local, remote };
enum class MyAppOpenTarget { tidewell, browser };
enum class MyAppServiceStatus { starting, running, paused, failed, unavailable };

std::string_view to_text(MyAppAccessType t);
std::string_view to_text(MyAppOpenTarget t);
std::string_view to_text(MyAppServiceStatus s);

struct MyAppRecord {
  std::string id{};
  std::string name{};
  std::string logo_data_url{};
  MyAppAccessType access_type = MyAppAccessType::local;
  std::optional<std::uint16_t> port{};
  std::optional<std::string> remote_url{};
  std::optional<std::string> public_subdomain{};
  std::string created_at{};
  std::string updated_at{};
  bool operator==(const MyAppRecord&) const = default;
};

struct MyAppsDocument {
  std::uint32_t version = 1;
  std::vector<MyAppRecord> apps;
};

struct MyAppRuntimeStatus {
  MyAppServiceStatus status = MyAppServiceStatus::paused;
  std::string message;
};
using StatusMap = std::map<std::string, MyAppRuntimeStatus>;

// ---- folders and the document -----------------------------------------------------------------

inline constexpr std::string_view kDocumentFileName = "my-apps.json";

// app data / "my-apps"; creates nothing.
Result<fs::path> my_apps_data_dir(const framework::AppHandle& app);
// The folder and its "my-app-sites" below it.
Status ensure_my_apps_dirs(const fs::path& my_apps_dir);

// The document as the file holds it; the text of a failure is the parser's, without the input.
Result<MyAppsDocument> parse_document(std::string_view text);
// Pretty JSON, two spaces, no final line feed.
std::string serialize_document(const MyAppsDocument& doc);
// A missing file is the empty document of version 1.
Result<MyAppsDocument> load_document(const fs::path& my_apps_dir);
Status save_document(const fs::path& my_apps_dir, const MyAppsDocument& doc);
// "my-apps.tmp" beside the document: where a save writes before it renames.
fs::path document_temp_path(const fs::path& my_apps_dir);
// Removes the temporary files of saves that an ended process cut short; for the start.
void remove_leftover_document_temporaries(const fs::path& my_apps_dir);

// "2026-12-16T08:05:09+00:00"; the epoch for a clock before it.
std::string now_iso_string();
// "app_" and 32 lower-case hexadecimal digits of a version-4 UUID.
std::string new_app_id();

// ---- requests ---------------------------------------------------------------------------------

struct CreateMyAppParams {
  std::string name;
  // Absent on an update keeps the stored logo; on a create it is the empty text.
  std::optional<std::string> logo_data_url;
  MyAppAccessType access_type = MyAppAccessType::local;
  std::optional<std::uint16_t> port;
  std::optional<std::string> remote_url;
  std::optional<std::string> public_subdomain;
  std::optional<std::string> zip_data_url;
};
struct UpdateMyAppParams {
  std::string id;
  CreateMyAppParams fields;
};
struct MyAppIdParams {
  std::string app_id;
};
struct OpenMyAppParams {
  std::string app_id;
  MyAppOpenTarget target = MyAppOpenTarget::tidewell;
};

// Each refuses undeclared keys and wrong types; an array is read as the members in order. Nothing
// is said about why: the dispatch answers one fixed text for every decoding failure.
std::optional<CreateMyAppParams> decode_create_params(const Json& params);
std::optional<UpdateMyAppParams> decode_update_params(const Json& params);
std::optional<MyAppIdParams> decode_app_id_params(const Json& params);
std::optional<OpenMyAppParams> decode_open_params(const Json& params);

// The number of characters of the trimmed name.
Result<std::size_t> validate_name(std::string_view name);
Result<std::string> validate_logo_data_url(std::string_view text);
Result<std::string> validate_remote_url(std::string_view text);
// Blank or absent: not published.
Result<std::optional<std::string>> normalize_public_subdomain(const std::optional<std::string>& text);
Status ensure_unique_public_subdomain(const std::vector<MyAppRecord>& records, const std::optional<std::string>& skip_id,
                                      const std::optional<std::string>& subdomain);

// ---- answers ----------------------------------------------------------------------------------

struct MyAppResponse {
  MyAppRecord record;
  std::string local_url;
  std::string lan_url;
  std::string public_url;
  std::string open_url;
  MyAppServiceStatus service_status = MyAppServiceStatus::paused;
  std::string service_message;
  OrderedJson to_json() const;
};
struct AllocateMyAppPortResponse {
  std::uint16_t port = 0;
  OrderedJson to_json() const;
};
struct MyAppOperationResponse {
  bool ok = true;
  OrderedJson to_json() const;
};

// The local address the system would use toward the internet; the loopback address without one.
std::string resolve_lan_ip();

// `public_url` forms the public address of a subdomain; nothing leaves `publicUrl` empty.
MyAppResponse build_app_response(const MyAppRecord& record, const StatusMap& statuses, const std::string& lan_ip,
                                 const std::function<std::string(const std::string&)>& public_url);

// "http://127.0.0.1:<port>", or the empty text.
std::string local_url_of(const MyAppRecord& record);

}  // namespace tw::my_apps
