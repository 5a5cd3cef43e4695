#pragma once
// The desktop's one settings document, "tidewell-config.json" in the application data directory.
// Writers change only their own item under a process-wide lock of the file and write it as temp
// file, fsync, rename; a document that cannot be read is never overwritten.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::app_core {

inline constexpr std::string_view kLocalConfigFileName = "tidewell-config.json";
inline constexpr std::string_view kLocalConfigChangedEvent = "local-config-changed";
inline constexpr std::string_view kSettingsKey = "tidewell.settings.v1";
inline constexpr std::string_view kShortcutsKey = "tidewell.shortcuts.v1";
inline constexpr std::string_view kVoicePolishKey = "tidewell.voicePolish.v1";

struct LocalConfigDocument {
  std::uint32_t version = 1;
  std::string updated_at;
  Json items = Json::object();
  // {version, updatedAt, items} in that order, as written to the file.
  OrderedJson to_json() const;
  // The same members as an event or command payload.
};

struct RuntimeLocalConfigWatcher {
  Guarded<bool> started{false};
  // How many times the watcher has read the file's modification time; a wait on it orders a test's
  // writes after the watcher's readings.
  void count_reading();
  std::uint64_t readings();
  void wait_for_readings(std::uint64_t count);

 private:
  std::mutex reading_lock_;
  std::condition_variable read_again_;
  std::uint64_t readings_ = 0;
};

Result<std::filesystem::path> local_config_file_path(const framework::AppHandle& app);
Result<std::string> validate_local_config_key(std::string_view key);

Result<LocalConfigDocument> read_local_config_document_at(const std::filesystem::path& path);
Status write_local_config_document_at(const std::filesystem::path& path, const LocalConfigDocument& doc);
Result<LocalConfigDocument> read_local_config_document(const framework::AppHandle& app);
Status write_local_config_document(const framework::AppHandle& app, const LocalConfigDocument& doc);
std::string serialize_local_config(const LocalConfigDocument& doc);
std::string local_config_updated_at();
void emit_local_config_changed(const framework::AppHandle& app, const LocalConfigDocument& doc);
Result<std::uint64_t> local_config_modified_millis(const framework::AppHandle& app);

// The writer contract in one call: under the file's lock, read, let `change` edit the items, set
// updatedAt, write, and emit "local-config-changed" once written. A failed read aborts the write.
Result<LocalConfigDocument> update_local_config(const framework::AppHandle& app,
                                                const std::function<Status(Json& items)>& change);

// Commands (window `hub` only).
Result<Json> read_local_config_value(const framework::AppHandle& app, std::string_view window, std::string_view key);
Status write_local_config_value(const framework::AppHandle& app, std::string_view window, std::string_view key, Json value);
Status remove_local_config_value(const framework::AppHandle& app, std::string_view window, std::string_view key);
Result<LocalConfigDocument> read_local_config_snapshot(const framework::AppHandle& app, std::string_view window);
Status start_local_config_watch(const framework::AppHandle& app, std::string_view window);

}  // namespace tw::app_core
