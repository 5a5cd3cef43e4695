// The file of private models and the operations that read or rewrite it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/private_models/detail/model_url.hpp"
#include "desktop/private_models/private_models.hpp"

namespace tw::private_models {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Stands in when start-up registered no store: every key operation fails, nothing else does.
class NoCredentialStore final : public platform::CredentialStore {
 public:
  // Fails rather than returning an empty entry, so callers can tell a store that cannot answer
  // from a model without a key. interface_form() and sidecar_catalog() treat the two differently.
  Result<std::optional<std::string>> get(const std::string&, const std::string&) override {
    return fail(unavailable());
  }
  Status set(const std::string&, const std::string&, const std::string&) override { return fail(unavailable()); }
  Status remove(const std::string&, const std::string&) override { return fail(unavailable()); }

 private:
  static Error unavailable() { return silent_code_error(platform::kCredentialStoreUnavailable, "系统凭据存储不可用"); }
};

// Returns success only once all of the content is written and synced, which write_locked() needs
// before it renames the file into place.
Status write_file_synced(const fs::path& path, std::string_view content) {
  UniqueFd fd;
  do {
    // A leftover temporary file is truncated and reused. A symbolic link at that name is refused,
    // and a newly created file is readable and writable by its owner only, which matters because
    // the content may include keys.
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  } while (!fd && errno == EINTR);
  if (!fd) return fail(process::errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take less than it was offered. With 1000 bytes and a first write of 600, the
    // next one starts at offset 600 and asks for 400.
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(process::errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    return fail(process::errno_text(errno));
  }
  // An interrupted close is accepted, since the data has already been synced.
  if (fd.close() != 0 && errno != EINTR) return fail(process::errno_text(errno));
  return {};
}

// Asks for the rename itself to reach the disk. Failures are ignored because the new file is
// already in place by then.
void sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  (void)::fsync(fd.get());
}

// One default per capability: the first enabled default keeps it, else the first enabled record
// becomes the default; the other capability is left alone.
void normalize_default_models(std::vector<PrivateModelRecord>& records, PrivateModelCapability capability) {
  // Points into the vector, which is not resized in this function, so the address stays valid for
  // the comparison in the last loop.
  const PrivateModelRecord* keeper = nullptr;
  for (const auto& r : records) {
    if (r.capability == capability && r.enabled && r.is_default) {
      keeper = &r;
      break;
    }
  }
  if (keeper == nullptr) {
    for (const auto& r : records) {
      if (r.capability == capability && r.enabled) {
        keeper = &r;
        break;
      }
    }
  }
  for (auto& r : records) {
    // Compares addresses, so exactly the chosen record keeps the flag even if ids repeat. With two
    // enabled defaults the earlier one wins; with no enabled record the pointer is null and the
    // flag is cleared throughout this capability.
    if (r.capability == capability) r.is_default = &r == keeper;
  }
}

}  // namespace

// A failed data folder lookup is stored, not raised, and comes up when an operation asks for the
// path. A null store is replaced by the failing one, so the methods can use credentials_ without
// checking it.
PrivateModels::PrivateModels(Result<fs::path> data_dir, std::shared_ptr<platform::CredentialStore> credentials,
                             ProbeSettings probe)
    : data_dir_(std::move(data_dir)),
      credentials_(credentials ? std::move(credentials) : std::make_shared<NoCredentialStore>()),
      probe_(std::move(probe)) {}

Result<fs::path> PrivateModels::metadata_path() const {
  if (!data_dir_) return fail("读取应用数据目录失败：" + data_dir_.error().text);
  return *data_dir_ / std::string(kMetadataFileName);
}

Result<std::vector<PrivateModelRecord>> PrivateModels::read_metadata() const {
  auto path = metadata_path();
  if (!path) return fail(path.error());
  // The lock belongs to the path, not to this object: each command builds its own PrivateModels,
  // so a member mutex would not keep two commands apart.
  std::lock_guard lk(files::path_lock(*path));
  return read_locked(*path);
}

// Takes the lock itself. save() and remove() already hold it across their read and write, so they
// call the locked forms directly.
Status PrivateModels::write_metadata(const std::vector<PrivateModelRecord>& records) const {
  auto path = metadata_path();
  if (!path) return fail(path.error());
  std::lock_guard lk(files::path_lock(*path));
  return write_locked(*path, records);
}

// The caller must hold the path's lock, because this read can rewrite the file. A missing file is
// an empty list, which is the normal state before the first save.
Result<std::vector<PrivateModelRecord>> PrivateModels::read_locked(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::vector<PrivateModelRecord>{};
  auto content = files::read_all(path);
  if (!content) return fail("读取私有模型元数据失败：" + content.error().text);
  auto records = parse_metadata(*content);
  if (!records) return fail("解析私有模型元数据失败：" + records.error().text);

  // A key found in the file leaves it only once the store holds it, and then at once: a key the
  // store took is not left in the clear beside one it refused. A refused key stays in the file, so
  // that none is lost, and the next read tries it again.
  bool moved = false;
  for (auto& r : *records) {
    // A blank key is dropped in memory but does not by itself cause a rewrite.
    if (text::is_blank(r.api_key)) {
      r.api_key.clear();
      continue;
    }
    if (credentials_->set(std::string(kCredentialService), r.id, trimmed(r.api_key))) {
      r.api_key.clear();
      r.has_api_key = true;
      moved = true;
    }
  }
  // One write covers all the keys moved in this pass. If it fails, the read fails too, although
  // the store already holds those keys.
  if (moved) {
    if (auto w = write_locked(path, *records); !w) return fail(w.error());
  }
  return records;
}

// The caller must hold the lock, since the temporary file has a fixed name that two writers would
// share. The content goes to that file, is synced and then renamed over the old one, so a failure
// before the rename leaves the old list intact.
Status PrivateModels::write_locked(const fs::path& path, const std::vector<PrivateModelRecord>& records) const {
  if (!path.has_parent_path()) return fail("私有模型元数据路径无父目录");
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建私有模型目录失败：" + ec.message());
  std::string content;
  // An exception while serializing becomes an ordinary failure before any file is opened.
  try {
    content = serialize_metadata(records);
  } catch (const std::exception& e) {
    return fail(std::string("序列化私有模型元数据失败：") + e.what());
  }
  // In the same folder as the target, because a rename cannot cross file systems.
  const fs::path temp = folder / std::string(kMetadataTempFileName);
  if (auto w = write_file_synced(temp, content); !w) return fail("写入私有模型临时文件失败：" + w.error().text);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("替换私有模型元数据失败：" + process::errno_text(errno));
  sync_folder(folder);
  return {};
}

// An entry that does not exist gives an empty string, while a store failure stays an error.
// Callers rely on that difference.
Result<std::string> PrivateModels::stored_key(const std::string& model_id) const {
  auto entry = credentials_->get(std::string(kCredentialService), model_id);
  if (!entry) return fail(entry.error());
  return entry->value_or(std::string());
}

// Prepares records for the page. Whether a key exists is asked of the store, which can differ from
// what the file says.
Result<std::vector<PrivateModelRecord>> PrivateModels::interface_form(std::vector<PrivateModelRecord> records) const {
  for (auto& r : records) {
    // A store that cannot answer leaves the file's own flag: the list stays usable without it.
    if (auto key = stored_key(r.id)) r.has_api_key = !text::is_blank(*key);
    // A key the store refused may still be in the record after a read; it is cleared so that it
    // does not leave with the list.
    r.api_key.clear();
  }
  return records;
}

// The lock is held from the first read to the last, so no other writer using it can slip in
// between. The file is written first, then the key goes to the store, and a refused key puts the
// old list back. No probe is made here; save_command() does that beforehand.
Result<std::vector<PrivateModelRecord>> PrivateModels::save(const SavePrivateModelRequest& request) const {
  if (auto v = validate_request(request); !v) return fail(v.error());
  auto path = metadata_path();
  if (!path) return fail(path.error());
  std::lock_guard lk(files::path_lock(*path));
  auto read = read_locked(*path);
  if (!read) return fail(read.error());
  // A full copy of the old list, kept for writing back if a later step fails.
  const std::vector<PrivateModelRecord> previous = *read;
  std::vector<PrivateModelRecord> records = std::move(*read);

  std::string id;
  // Points into the list being edited. Its last use comes before push_back(), which may move the
  // elements.
  const PrivateModelRecord* existing = nullptr;
  if (request.id) {
    id = trimmed(*request.id);
    for (const auto& r : records) {
      if (r.id == id) {
        existing = &r;
        break;
      }
    }
    if (existing == nullptr) return fail("待编辑的私有模型不存在");
    // The stored capability is compared before anything changes, so a refused edit leaves both
    // file and store untouched.
    if (existing->capability != request.capability) return fail("模型能力创建后不可修改；请新增并重新测试对应能力模型");
  } else {
    id = "model_" + crypto::uuid_v4();
  }

  const std::string base_url = strip_trailing_slashes(text::trim(request.base_url));
  std::string key;
  // A blank key is refused rather than read as a wish to delete the stored one. Without a key, an
  // edit takes the stored key, while a new record continues with none.
  if (request.api_key) {
    if (text::is_blank(*request.api_key)) return fail("API Key 不能为空；如需保留已有凭证请不要传该字段");
    key = trimmed(*request.api_key);
  } else if (existing != nullptr) {
    auto old = stored_key(existing->id);
    // An edit that gives no key needs the store even for a rename, because the key decides the
    // flag and whether the record may be enabled.
    if (!old) return fail(old.error());
    key = trimmed(*old);
    // A kept key goes only where it was saved for: another scheme, host or port needs it anew.
    if (!key.empty() && url_origin(existing->base_url) != url_origin(base_url)) return fail("请先填写 API Key。");
  }

  // The older defaults are cleared first because normalize_default_models() keeps the first one it
  // finds. Otherwise an earlier record in the list would win over the one just chosen.
  if (request.is_default) {
    for (auto& r : records) {
      if (r.capability == request.capability) r.is_default = false;
    }
  }
  // Built from the request, not merged with the old record, so an edit that leaves out the vendor
  // or model identifier clears it.
  PrivateModelRecord record;
  record.id = id;
  record.display_name = trimmed(request.display_name);
  record.capability = request.capability;
  record.enabled = request.enabled;
  record.is_default = request.is_default;
  record.provider = trimmed(request.provider);
  record.vendor_key = request.vendor_key ? trimmed(*request.vendor_key) : std::string();
  record.model_key = request.model_key ? trimmed(*request.model_key) : std::string();
  record.base_url = base_url;
  record.model_name = trimmed(request.model_name);
  record.has_api_key = !key.empty();
  // Checked before the first write. A disabled record may be saved without a key and completed
  // later.
  if (record.enabled && key.empty()) return fail("请提供模型 API Key");

  bool replaced = false;
  for (auto& r : records) {
    if (r.id == id) {
      // Replaced in place, so an edited model keeps its position in the list. New ones go to the
      // end, which save_command() relies on to find them.
      r = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) records.push_back(record);
  normalize_default_models(records, request.capability);

  if (auto w = write_locked(*path, records); !w) {
    // If putting the old list back fails as well, that second error is the one returned.
    if (auto restore = write_locked(*path, previous); !restore) return fail(restore.error());
    return fail(w.error());
  }
  if (request.api_key) {
    // Reached only when the request brought a key; a kept key is already in the store and is not
    // written again.
    if (auto s = credentials_->set(std::string(kCredentialService), id, key); !s) {
      (void)write_locked(*path, previous);
      // The save answers in the store's words; the store's own code is not the save's.
      return fail(plain_error(s.error().text));
    }
  }
  // The reply is built from what the file now holds, so it shows the defaults as they were
  // settled. This read also tries again to move any key still left in the file.
  auto after = read_locked(*path);
  if (!after) return fail(after.error());
  return interface_form(std::move(*after));
}

// Follows the same pattern as save(): one lock, a copy of the old list, and the file rewritten
// before the store is touched. If the file cannot be written, the key is still in the store.
Result<std::vector<PrivateModelRecord>> PrivateModels::remove(std::string_view model_id) const {
  auto path = metadata_path();
  if (!path) return fail(path.error());
  std::lock_guard lk(files::path_lock(*path));
  auto read = read_locked(*path);
  if (!read) return fail(read.error());
  const std::vector<PrivateModelRecord> previous = *read;
  std::vector<PrivateModelRecord> records = std::move(*read);
  const std::string id = trimmed(model_id);

  // Noted before the record is erased, because the defaults of its capability have to be settled
  // afterwards.
  std::optional<PrivateModelCapability> capability;
  for (const auto& r : records) {
    if (r.id == id) {
      capability = r.capability;
      break;
    }
  }
  const auto before = records.size();
  std::erase_if(records, [&](const PrivateModelRecord& r) { return r.id == id; });
  // An unknown id fails before anything is written.
  if (records.size() == before || !capability) return fail("私有模型不存在");
  // If the removed record was the default, the first remaining enabled record of that capability
  // takes over.
  normalize_default_models(records, *capability);

  if (auto w = write_locked(*path, records); !w) {
    if (auto restore = write_locked(*path, previous); !restore) return fail(restore.error());
    return fail(w.error());
  }
  // The record is gone, so nothing sends the key any more; an entry the store keeps is orphaned,
  // not reachable, and the delete stands.
  (void)credentials_->remove(std::string(kCredentialService), id);
  auto after = read_locked(*path);
  if (!after) return fail(after.error());
  return interface_form(std::move(*after));
}

// The file lock is released once read_metadata() returns, so it is not held while the store is
// asked about each key.
Result<std::vector<PrivateModelRecord>> PrivateModels::list() const {
  auto records = read_metadata();
  if (!records) return fail(records.error());
  return interface_form(std::move(*records));
}

// Here enabled means usable: the record must be switched on and have a key in the store. A store
// that cannot answer counts as no key, so the model is listed as disabled and the call still
// succeeds.
Result<std::vector<PublicModelCatalogRecord>> PrivateModels::public_catalog() const {
  auto records = read_metadata();
  if (!records) return fail(records.error());
  std::vector<PublicModelCatalogRecord> out;
  for (const auto& r : *records) {
    auto key = stored_key(r.id);
    const bool has_key = key && !text::is_blank(*key);
    const bool enabled = r.enabled && has_key;
    // An enabled default without a key is reported as neither enabled nor default, and no other
    // record takes its place in the list.
    out.push_back(PublicModelCatalogRecord{r.id, r.display_name, r.capability, enabled, r.is_default && enabled});
  }
  return out;
}

Result<SidecarCatalog> PrivateModels::sidecar_catalog() const {
  auto records = read_metadata();
  if (!records) return fail(records.error());
  SidecarCatalog catalog;
  OrderedJson array = OrderedJson::array();
  for (const auto& r : *records) {
    // Skipped before the store is asked, so keys_unavailable concerns only models that belong in
    // this catalog.
    if (r.provider != kOpenAiCompatible) continue;
    // A key the store cannot give is no key: the model reaches the sidecar disabled, until the
    // store answers.
    auto key = stored_key(r.id);
    // One failed lookup marks the whole catalog, but the loop goes on and the remaining models are
    // still listed.
    if (!key) catalog.keys_unavailable = true;
    const bool enabled = r.enabled && key && !text::is_blank(*key);
    OrderedJson item = OrderedJson::object();
    item["id"] = r.id;
    item["displayName"] = r.display_name;
    item["capability"] = std::string(capability_name(r.capability));
    item["enabled"] = enabled;
    item["isDefault"] = r.is_default && enabled;
    item["provider"] = std::string(kOpenAiCompatible);
    item["baseUrl"] = r.base_url;
    item["modelName"] = r.model_name;
    // The real key is included only for an enabled model. A switched-off record gets the
    // placeholder even if the store holds its key.
    item["apiKey"] = enabled ? trimmed(*key) : std::string(kDisabledModelKeyPlaceholder);
    array.push_back(std::move(item));
  }
  try {
    // Writes one line and leaves non-ASCII text as it is. Strict handling throws on invalid UTF-8,
    // which is turned into a failure below.
    catalog.json = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(std::string("序列化 sidecar 模型注册表失败：") + e.what());
  }
  return catalog;
}

// The first record with the id decides the result. Being switched off is reported before a wrong
// capability, and that before a missing key.
Result<PrivateModelRuntimeRecord> PrivateModels::runtime(std::string_view model_id,
                                                         PrivateModelCapability capability) const {
  const std::string id = trimmed(model_id);
  auto records = read_metadata();
  if (!records) return fail(records.error());
  for (const auto& r : *records) {
    if (r.id != id) continue;
    if (!r.enabled) return fail("模型已禁用，请在模型管理中启用后重试。");
    if (r.capability != capability) return fail("模型能力与当前语音识别流程不匹配。");
    auto key = stored_key(r.id);
    // A store failure and a blank key give the same message here.
    if (!key || text::is_blank(*key)) return fail("模型缺少运行凭证，请在模型管理中补充 API Key。");
    return PrivateModelRuntimeRecord{r.provider, r.base_url, r.model_name, *key};
  }
  return fail("模型不存在，请重新选择可用模型。");
}

// Probes first and saves after, so a failed probe leaves the stored model as it was. The file lock
// is not held during the network request; save() therefore reads the list and checks the record
// again under its own lock.
Result<PrivateModelRecord> PrivateModels::save_command(const SavePrivateModelRequest& request) const {
  // A copy, because the list it comes from lives only inside the block below.
  std::optional<PrivateModelRecord> existing;
  if (request.id) {
    auto records = read_metadata();
    if (!records) return fail(records.error());
    for (const auto& r : *records) {
      if (r.id == *request.id) {
        existing = r;
        break;
      }
    }
    if (!existing) return fail("待编辑的私有模型不存在");
    if (existing->capability != request.capability) return fail("模型能力创建后不可修改；请新增并重新测试对应能力模型");
  }
  if (private_model_save_requires_probe(existing ? &*existing : nullptr, request)) {
    auto probe = test(request);
    // Only the message is passed on; the probe's code is dropped.
    if (!probe) return fail(probe.error().message);
  }
  auto saved = save(request);
  if (!saved) return fail(saved.error());
  // Keeps back() at the end from being called on an empty list.
  if (saved->empty()) return fail("保存后未找到私有模型记录");
  if (request.id) {
    for (const auto& r : *saved) {
      if (r.id == *request.id) return r;
    }
  }
  // A request without an id created a new record, and save() appends those to the end.
  return saved->back();
}

// Only what affects the connection counts: key, capability, provider, address and model name. A
// changed display name, enabled flag, default flag, vendor or model identifier is saved without a
// probe.
bool private_model_save_requires_probe(const PrivateModelRecord* existing, const SavePrivateModelRequest& request) {
  // A missing record is handled first because the lines below dereference it. A key in the request
  // calls for a probe without being compared to the stored one.
  if (existing == nullptr || request.api_key) return true;
  if (existing->capability != request.capability) return true;
  if (trimmed(request.provider) != existing->provider) return true;
  // Both sides are normalized, so adding or dropping a trailing slash does not count as a change.
  if (strip_trailing_slashes(text::trim(request.base_url)) != strip_trailing_slashes(text::trim(existing->base_url))) {
    return true;
  }
  return trimmed(request.model_name) != existing->model_name;
}

// ---- the application's view -------------------------------------------------------------------

PrivateModels private_models_of(const framework::AppHandle& app, const PrivateModelServices& services) {
  // Cheap to build for each command: the object holds only the folder, the store and the probe
  // settings, while the models themselves stay in the file and the store.
  return PrivateModels(app.app_data_dir(), services.credentials, services.probe);
}

// ---- the commands ------------------------------------------------------------------------------

namespace {
Result<SavePrivateModelRequest> request_arg(const Json& args) {
  auto it = args.find("request");
  if (it == args.end()) return fail("invalid args `request` for command: missing field");
  return parse_save_request(*it);
}

// Records keep the member order they are written in all the way to the page.
template <class Record>
OrderedJson records_reply(const std::vector<Record>& records, OrderedJson (*to_json)(const Record&)) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}
}  // namespace

Result<OrderedJson> save_private_model_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                               std::string_view window, const Json& args) {
  // The window is checked before the arguments are parsed, so a caller from another window learns
  // nothing about them.
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  auto request = request_arg(args);
  if (!request) return fail(request.error());
  auto saved = private_models_of(app, services).save_command(*request);
  if (!saved) {
    // The detailed reason in saved.error() is not used. The page gets the error that
    // record_desktop_error() returns for this code and operation.
    return fail(app_core::record_desktop_error(app, app_core::DesktopErrorCode::MODEL_SAVE_FAILED,
                                               app_core::DesktopOperation::save_private_model));
  }
  return record_to_json(*saved);
}

Status delete_private_model_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                    std::string_view window, const Json& args) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  // Missing and wrongly typed arguments are reported directly, without being recorded as desktop
  // errors.
  auto it = args.find("modelId");
  if (it == args.end()) return fail("invalid args `modelId` for command: missing field");
  if (!it->is_string()) return fail("invalid args `modelId` for command: expected a string");
  auto removed = private_models_of(app, services).remove(it->get<std::string>());
  if (!removed) {
    return fail(app_core::record_desktop_error(app, app_core::DesktopErrorCode::MODEL_DELETE_FAILED,
                                               app_core::DesktopOperation::delete_private_model));
  }
  return {};
}

Result<OrderedJson> list_private_models_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                                std::string_view window) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  auto list = private_models_of(app, services).list();
  if (!list) {
    return fail(app_core::record_desktop_error(app, app_core::DesktopErrorCode::MODEL_LIST_FAILED,
                                               app_core::DesktopOperation::list_private_models));
  }
  // record_to_json() writes no key, and list() has already cleared it from the records.
  return records_reply(*list, record_to_json);
}

Result<OrderedJson> list_public_model_catalog_command(const framework::AppHandle& app,
                                                      const PrivateModelServices& services, std::string_view window) {
  // Uses a different window check from the other commands, and returns only the reduced public
  // form.
  if (auto w = app_core::require_retry_window(window); !w) return fail(w.error());
  auto catalog = private_models_of(app, services).public_catalog();
  if (!catalog) {
    return fail(app_core::record_desktop_error(app, app_core::DesktopErrorCode::MODEL_CATALOG_LIST_FAILED,
                                               app_core::DesktopOperation::list_public_model_catalog));
  }
  return records_reply(*catalog, public_record_to_json);
}

// There are three outcomes: a pass replies with success true, an upstream failure replies with
// success false and its code, and an internal failure makes the command itself fail.
Result<OrderedJson> test_private_model_command(const framework::AppHandle& app, const PrivateModelServices& services,
                                               std::string_view window, const Json& args) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  auto request = request_arg(args);
  if (!request) return fail(request.error());
  auto outcome = private_models_of(app, services).test(*request);
  if (outcome) {
    OrderedJson reply = OrderedJson::object();
    reply["success"] = true;
    reply["message"] = *outcome;
    return reply;
  }
  const auto& failure = outcome.error();
  // For example, testing an unknown id with a blank key gives an internal failure, so the page
  // gets a command error and not a test result.
  if (failure.internal) {
    return fail(app_core::record_desktop_error(app, app_core::DesktopErrorCode::MODEL_TEST_INTERNAL_FAILED,
                                               app_core::DesktopOperation::test_private_model));
  }
  const Error recorded = app_core::record_desktop_error(app, app_core::desktop_error_code_or_fallback(failure.code),
                                                        app_core::DesktopOperation::test_private_model);
  OrderedJson reply = OrderedJson::object();
  reply["success"] = false;
  // The code is the probe's own, even where the recorded error fell back to another one; the
  // message is taken from the recorded error.
  reply["errorCode"] = failure.code;
  reply["message"] = recorded.text;
  return reply;
}

}  // namespace tw::private_models
