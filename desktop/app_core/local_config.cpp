/*
 * Reads, edits and watches one JSON settings document on disk. A command first checks the calling
 * window, then trims and validates the key, and only then touches the file. Edits run through
 * update_local_config, which holds the file's lock from the read to the rename and sends the
 * change event afterwards; plain reads take no lock, because a rename swaps the content whole. A
 * polling thread compares modification times and sends the same event, so changes made outside the
 * process are announced too.
 */
#include "desktop/app_core/detail/local_config.hpp"

#include <sys/stat.h>

#include <chrono>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/app_core/detail/window_checks.hpp"

namespace tw::app_core {

namespace fs = std::filesystem;

// Items pass through text because the two JSON types differ; the three outer members keep the
// order of assignment here.
OrderedJson LocalConfigDocument::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  out["updatedAt"] = updated_at;
  out["items"] = OrderedJson::parse(dump_json(items));
  return out;
}

Result<fs::path> local_config_file_path(const framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("读取应用数据目录失败：" + dir.error().text);
  return *dir / std::string(kLocalConfigFileName);
}

// Returns the trimmed key, and callers must use that result rather than their argument: "
// tidewell.a " and "tidewell.a" name the same item. The prefix is case-sensitive and includes the
// dot, while the bare "tidewell." passes.
Result<std::string> validate_local_config_key(std::string_view key) {
  auto trimmed = text::trim(key);
  if (trimmed.empty()) return fail("配置 key 不能为空");
  if (!text::starts_with(trimmed, "tidewell.")) return fail("配置 key 不在允许的 Tidewell 命名空间内");
  return std::string(trimmed);
}

namespace {

// Missing members are reported before wrong types, so "{}" fails on `version`. Members other than
// the three are dropped, and the next write leaves them out of the file.
Result<LocalConfigDocument> decode_document(std::string_view content) {
  // Only the document's own three members must not repeat: a repeat inside an item is the item
  // writer's business and must not lock every reader and writer out of the whole document.
  auto parsed = parse_json(content, JsonLimits{.max_depth = 128,
                                               .reject_duplicate_keys = false,
                                               .unique_root_members = {"version", "updatedAt", "items"}});
  if (!parsed) return fail("解析本地配置文件失败：" + parsed.error().text);
  if (!parsed->is_object()) return fail("解析本地配置文件失败：文档不是 JSON 对象");
  const Json& root = *parsed;
  auto version = root.find("version");
  auto updated = root.find("updatedAt");
  auto items = root.find("items");
  if (version == root.end()) return fail("解析本地配置文件失败：缺少字段 `version`");
  if (updated == root.end()) return fail("解析本地配置文件失败：缺少字段 `updatedAt`");
  if (items == root.end()) return fail("解析本地配置文件失败：缺少字段 `items`");
  // The range is tested on the 64-bit value before the cast below: 4294967297 would otherwise be
  // cut to 1 and pass as the supported version. A negative number is not stored as unsigned and
  // fails here as well.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull)
    return fail("解析本地配置文件失败：字段 `version` 不是 32 位无符号整数");
  if (!updated->is_string()) return fail("解析本地配置文件失败：字段 `updatedAt` 不是字符串");
  if (!items->is_object()) return fail("解析本地配置文件失败：字段 `items` 不是对象");
  LocalConfigDocument doc;
  doc.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  if (doc.version != 1) return fail("本地配置版本不受支持：期望 1，实际 " + std::to_string(doc.version));
  doc.updated_at = updated->get<std::string>();
  doc.items = *items;
  return doc;
}

}  // namespace

// A missing or blank file is a valid start and gives version 1, an empty timestamp and no items.
// Bad UTF-8 or bad JSON is an error instead, which is what keeps update_local_config from
// replacing such a file.
Result<LocalConfigDocument> read_local_config_document_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return LocalConfigDocument{};
  auto content = files::read_all(path);
  if (!content) return fail("读取本地配置文件失败：" + content.error().text);
  if (!text::is_valid_utf8(*content)) return fail("读取本地配置文件失败：文件内容不是有效的 UTF-8 文本");
  if (text::is_blank(*content)) return LocalConfigDocument{};
  return decode_document(*content);
}

std::string serialize_local_config(const LocalConfigDocument& doc) { return dump_json(doc.to_json(), 2); }

// Takes no lock itself; a caller that can race with other writers must hold files::path_lock for
// the same path. Serialisation finishes before the file is touched, so an exception there leaves
// the old content in place.
Status write_local_config_document_at(const fs::path& path, const LocalConfigDocument& doc) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建本地配置目录失败：" + ec.message());
  }
  std::string content;
  try {
    content = serialize_local_config(doc);
  } catch (const std::exception& e) {
    return fail(std::string("序列化本地配置失败：") + e.what());
  }
  // Readers never see a half-written file: the new content replaces the old one by rename.
  if (auto r = files::write_atomic(path, content, fs::perms(0600)); !r) return fail("写入本地配置文件失败：" + r.error().text);
  return {};
}

Result<LocalConfigDocument> read_local_config_document(const framework::AppHandle& app) {
  auto path = local_config_file_path(app);
  if (!path) return fail(path.error());
  return read_local_config_document_at(*path);
}

// Replaces the whole document and sends no event. It locks the path itself, which is why
// update_local_config, already holding that lock, calls the _at form.
Status write_local_config_document(const framework::AppHandle& app, const LocalConfigDocument& doc) {
  auto path = local_config_file_path(app);
  if (!path) return fail(path.error());
  std::lock_guard lk(files::path_lock(*path));
  return write_local_config_document_at(*path, doc);
}

std::string local_config_updated_at() { return std::to_string(time::now_epoch_millis()); }

void emit_local_config_changed(const framework::AppHandle& app, const LocalConfigDocument& doc) {
  (void)app.emit(std::string(kLocalConfigChangedEvent), doc.to_json());
}

// Zero stands for "no file", so the watch loop sees a deletion or a first creation as an ordinary
// change of value.
Result<std::uint64_t> local_config_modified_millis(const framework::AppHandle& app) {
  auto path = local_config_file_path(app);
  if (!path) return std::uint64_t{0};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::uint64_t{0};
  if (st.st_mtim.tv_sec < 0) return fail("转换系统时间失败：时间早于 UNIX 纪元");
  // For example, 1700000000 s and 123456789 ns give 1700000000123. The seconds were checked for a
  // negative value first, since the cast would turn one into a huge number.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

Result<LocalConfigDocument> update_local_config(const framework::AppHandle& app,
                                                const std::function<Status(Json& items)>& change) {
  auto path = local_config_file_path(app);
  if (!path) return fail(path.error());
  LocalConfigDocument doc;
  {
    // Read, change and write share one lock: two writers starting from the same document would
    // each write back only their own item, and the later rename would drop the other's.
    std::lock_guard lk(files::path_lock(*path));
    auto read = read_local_config_document_at(*path);
    if (!read) return fail(read.error());
    doc = std::move(*read);
    // A refusal from `change` returns before the write, so the file and its timestamp stay as they
    // were and no event goes out.
    if (auto r = change(doc.items); !r) return fail(r.error());
    doc.updated_at = local_config_updated_at();
    if (auto w = write_local_config_document_at(*path, doc); !w) return fail(w.error());
  }
  // The lock's scope has ended, so nothing the event sets off runs while the file is locked.
  emit_local_config_changed(app, doc);
  return doc;
}

namespace {
// The hub reads and writes every item; the result window only the voice settings its retry uses.
Status require_item_access(std::string_view window, std::string_view key) {
  // Compares the key as passed, before trimming. " tidewell.voicePolish.v1" with a leading space
  // therefore falls under the hub-only rule, although it would trim to the voice item.
  return key == kVoicePolishKey ? require_retry_window(window) : require_hub(window);
}

constexpr auto kWatchInterval = std::chrono::milliseconds(500);

void local_config_watch_loop(const framework::AppHandle& app, RuntimeLocalConfigWatcher& watcher,
                             const std::stop_token& stop) {
  auto mtime = [&app] {
    auto m = local_config_modified_millis(app);
    return m ? *m : 0;
  };
  // The first reading is only the baseline: a file that already exists when the watch starts is
  // not announced.
  std::uint64_t last = mtime();
  watcher.count_reading();
  while (app.clock().wait_for(kWatchInterval, stop)) {
    // The time is taken before the document is read, so a write landing between the two shows a
    // newer time on the next round and is announced then.
    if (std::uint64_t now = mtime(); now != last) {
      if (auto doc = read_local_config_document(app)) emit_local_config_changed(app, *doc);
      // Moves on even when the read failed: a broken document is not read again every half second,
      // only once its time changes.
      last = now;
    }
    // Counted once the change, if any, is announced.
    watcher.count_reading();
  }
}
}  // namespace

Result<Json> read_local_config_value(const framework::AppHandle& app, std::string_view window, std::string_view key) {
  if (auto r = require_item_access(window, key); !r) return fail(r.error());
  auto k = validate_local_config_key(key);
  if (!k) return fail(k.error());
  auto doc = read_local_config_document(app);
  if (!doc) return fail(doc.error());
  auto it = doc->items.find(*k);
  // An absent item and an item stored as null look the same to the caller.
  return it == doc->items.end() ? Json(nullptr) : *it;
}

Status write_local_config_value(const framework::AppHandle& app, std::string_view window, std::string_view key, Json value) {
  if (auto r = require_item_access(window, key); !r) return r;
  auto k = validate_local_config_key(key);
  if (!k) return fail(k.error());
  auto r = update_local_config(app, [&](Json& items) -> Status {
    items[*k] = std::move(value);
    return {};
  });
  if (!r) return fail(r.error());
  return {};
}

// Hub only, even for the voice item that the result window may write. Removing an absent key
// succeeds, and still rewrites the file and sends the event.
Status remove_local_config_value(const framework::AppHandle& app, std::string_view window, std::string_view key) {
  if (auto r = require_hub(window); !r) return r;
  auto k = validate_local_config_key(key);
  if (!k) return fail(k.error());
  auto r = update_local_config(app, [&](Json& items) -> Status {
    items.erase(*k);
    return {};
  });
  if (!r) return fail(r.error());
  return {};
}

// The snapshot holds every item, so it follows the hub rule and has no exception for the voice
// settings.
Result<LocalConfigDocument> read_local_config_snapshot(const framework::AppHandle& app, std::string_view window) {
  if (auto r = require_hub(window); !r) return fail(r.error());
  return read_local_config_document(app);
}

void RuntimeLocalConfigWatcher::count_reading() {
  std::lock_guard lk(reading_lock_);
  ++readings_;
  read_again_.notify_all();
}

std::uint64_t RuntimeLocalConfigWatcher::readings() {
  std::lock_guard lk(reading_lock_);
  return readings_;
}

// Returns at once if the count was already reached, and the predicate absorbs spurious wake-ups.
// There is no timeout: the call blocks until the watcher has made enough readings.
void RuntimeLocalConfigWatcher::wait_for_readings(std::uint64_t count) {
  std::unique_lock lk(reading_lock_);
  read_again_.wait(lk, [&] { return readings_ >= count; });
}

Status start_local_config_watch(const framework::AppHandle& app, std::string_view window) {
  if (auto r = require_hub(window); !r) return r;
  auto& watcher = app.state<RuntimeLocalConfigWatcher>();
  {
    // Test and set happen under one guard, so of two simultaneous calls only one goes on to start
    // a thread; the other returns success.
    auto lock = watcher.started.lock();
    if (!lock) return fail("启动配置监听失败：状态锁已损坏");
    if (**lock) return {};
    **lock = true;
  }
  // The thread owns a copy of the handle but only a reference to the watcher, so the managed state
  // must outlive it.
  auto started = app.start_service_thread(
      "tidewell-config", [app, &watcher](std::stop_token stop) { local_config_watch_loop(app, watcher, stop); });
  if (!started) return fail(std::string("启动配置监听失败：") + started.error().text);
  return {};
}

}  // namespace tw::app_core
