/*
 * Converts app records between three forms: the JSON document on disk, the parameters of a request
 * and the answer sent back. Loading runs from file bytes through an encoding check and the parser
 * to typed records; saving runs the other way and ends in a rename. Request decoding checks only
 * shape and types, while the validate and normalize functions judge the content and mostly return
 * the cleaned value. Nothing is remembered between calls, so whoever loads, changes and saves must
 * hold the document's lock across all three.
 */
#include "desktop/my_apps/detail/my_app_records.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unique_fd.hpp"

namespace tw::my_apps {

// These words are both stored and answered, and access_type_of reads them back, so changing one
// makes existing documents fail to load.
std::string_view to_text(MyAppAccessType t) { return t == MyAppAccessType::local ? "local" : "remote"; }
std::string_view to_text(MyAppOpenTarget t) { return t == MyAppOpenTarget::tidewell ? "tidewell" : "browser"; }
std::string_view to_text(MyAppServiceStatus s) {
  switch (s) {
    case MyAppServiceStatus::starting: return "starting";
    case MyAppServiceStatus::running: return "running";
    case MyAppServiceStatus::paused: return "paused";
    case MyAppServiceStatus::failed: return "failed";
    case MyAppServiceStatus::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "paused";
}

namespace {

// An exact match: "Local" or a padded "local " gives nothing, which the document parser reports as
// a failure and the request decoders as a refusal.
std::optional<MyAppAccessType> access_type_of(std::string_view s) {
  if (s == "local") return MyAppAccessType::local;
  if (s == "remote") return MyAppAccessType::remote;
  return std::nullopt;
}

std::optional<MyAppOpenTarget> open_target_of(std::string_view s) {
  if (s == "tidewell") return MyAppOpenTarget::tidewell;
  if (s == "browser") return MyAppOpenTarget::browser;
  return std::nullopt;
}

// Takes JSON integers from 0 to 65535. The number 8080.0 is a float and "8080" a string, so both
// are refused.
std::optional<std::uint16_t> port_of(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The range is checked at full width, because 65536 narrowed first would turn into port 0.
    if (u > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(u);
  }
  // Parsed negative numbers arrive here, as do values that code built from a signed integer.
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(i);
}

// ---- the document's parser ----

const Json* member(const Json& obj, const char* key) {
  // The pointer leads into `obj` and lasts only as long as that object stays unchanged. A key that
  // holds null still gives a pointer, so callers test for null themselves.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Null counts as a wrong type here, not as missing. The index starts at zero, so a second record
// without a name is reported as "apps[1]".
Result<std::string> required_text(const Json& obj, const char* key, std::size_t index) {
  const Json* v = member(obj, key);
  if (v == nullptr) return fail("apps[" + std::to_string(index) + "] 缺少字段 " + key);
  if (!v->is_string()) return fail("apps[" + std::to_string(index) + "]." + key + " 类型错误");
  return v->get<std::string>();
}

// Missing and null both come back as absent, but an empty text stays a present value.
Result<std::optional<std::string>> optional_text_member(const Json& obj, const char* key, std::size_t index) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("apps[" + std::to_string(index) + "]." + key + " 类型错误");
  return std::optional<std::string>(v->get<std::string>());
}

// Moves a decoded member into its field; false (with the failure kept) when decoding failed.
template <class T>
bool decode_into(Result<T>&& decoded, T& field, Error& failure) {
  if (!decoded) {
    failure = std::move(decoded.error());
    return false;
  }
  field = std::move(*decoded);
  return true;
}

// Unknown keys are ignored, unlike in requests, and are gone after the next save because
// record_json writes only the known ones. Content is taken as stored; the validators are not run
// again.
Result<MyAppRecord> record_of(const Json& v, std::size_t index) {
  if (!v.is_object()) return fail("apps[" + std::to_string(index) + "] 不是对象");
  MyAppRecord r;
  Error failure;
  std::string access;
  // The chain stops at the first member that fails, so `failure` holds that one error and the
  // later members are not looked at.
  if (!decode_into(required_text(v, "id", index), r.id, failure) ||
      !decode_into(required_text(v, "name", index), r.name, failure) ||
      !decode_into(required_text(v, "logoDataUrl", index), r.logo_data_url, failure) ||
      !decode_into(required_text(v, "accessType", index), access, failure)) {
    return fail(failure);
  }
  const auto type = access_type_of(access);
  if (!type) return fail("apps[" + std::to_string(index) + "].accessType 取值无效");
  r.access_type = *type;
  if (const Json* p = member(v, "port"); p != nullptr && !p->is_null()) {
    const auto port = port_of(*p);
    if (!port) return fail("apps[" + std::to_string(index) + "].port 取值无效");
    r.port = *port;
  }
  if (!decode_into(optional_text_member(v, "remoteUrl", index), r.remote_url, failure) ||
      !decode_into(optional_text_member(v, "publicSubdomain", index), r.public_subdomain, failure) ||
      !decode_into(required_text(v, "createdAt", index), r.created_at, failure) ||
      !decode_into(required_text(v, "updatedAt", index), r.updated_at, failure)) {
    return fail(failure);
  }
  return r;
}

// The assignment order is the key order in the file. Absent values are written as null, which
// record_of reads back as absent, so a record survives the round trip unchanged.
OrderedJson record_json(const MyAppRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["logoDataUrl"] = r.logo_data_url;
  o["accessType"] = std::string(to_text(r.access_type));
  o["port"] = r.port ? OrderedJson(*r.port) : OrderedJson(nullptr);
  o["remoteUrl"] = r.remote_url ? OrderedJson(*r.remote_url) : OrderedJson(nullptr);
  o["publicSubdomain"] = r.public_subdomain ? OrderedJson(*r.public_subdomain) : OrderedJson(nullptr);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

// ---- parameter records ----

enum class Presence { required, optional, defaulted };
// A required key must be there and a defaulted one may be left out, but neither takes null; an
// optional one takes both. The position in a slot array matters as well, since array parameters
// are matched by it and the readers index the result by it.
struct Slot {
  std::string_view key;
  Presence presence;
};

// The members of `params` by slot, or nothing when a key is undeclared, a required one missing, or
// a defaulted one null. Null optional members come back as absent.
template <std::size_t N>
std::optional<std::array<std::optional<Json>, N>> members_of(const Json& params, const std::array<Slot, N>& slots) {
  std::array<std::optional<Json>, N> out{};
  std::array<bool, N> seen{};
  const auto take = [&](std::size_t i, const Json& v) {
    seen[i] = true;
    // For an optional slot `out` stays empty, so the readers cannot tell null from a missing key.
    if (v.is_null()) return slots[i].presence == Presence::optional;
    out[i] = v;
    return true;
  };
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      std::size_t i = 0;
      while (i < N && slots[i].key != it.key()) ++i;
      if (i == N || !take(i, it.value())) return std::nullopt;
    }
  } else if (params.is_array()) {
    // A shorter array leaves its trailing slots unseen, and the last loop judges them: ["x", "",
    // "local"] is a complete create request, while ["x"] is refused for want of the access type.
    if (params.size() > N) return std::nullopt;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!take(i, params[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && slots[i].presence == Presence::required) return std::nullopt;
  }
  return out;
}

// True means "absent or a text", with `out` untouched when absent, so a caller that insists on the
// text must also test `out`.
bool read_text(const std::optional<Json>& v, std::optional<std::string>& out) {
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The seven editable members from `m` starting at `at`.
template <std::size_t N>
bool read_editable(const std::array<std::optional<Json>, N>& m, std::size_t at, CreateMyAppParams& p) {
  // The offsets follow the slot order. With `at` 0, m[at + 2] is slot 2 of kCreateSlots; with `at`
  // 1 it is slot 3 of kUpdateSlots; both are the access type.
  std::optional<std::string> name;
  if (!read_text(m[at], name) || !name) return false;
  p.name = std::move(*name);
  if (!read_text(m[at + 1], p.logo_data_url)) return false;
  std::optional<std::string> access;
  if (!read_text(m[at + 2], access) || !access) return false;
  const auto type = access_type_of(*access);
  if (!type) return false;
  p.access_type = *type;
  if (m[at + 3]) {
    const auto port = port_of(*m[at + 3]);
    if (!port) return false;
    p.port = *port;
  }
  return read_text(m[at + 4], p.remote_url) && read_text(m[at + 5], p.public_subdomain) &&
         read_text(m[at + 6], p.zip_data_url);
}

// The order is part of the request format and read_editable counts on it, so moving a line here
// changes what array parameters mean.
constexpr std::array<Slot, 7> kCreateSlots = {{{"name", Presence::required},
                                               {"logoDataUrl", Presence::defaulted},
                                               {"accessType", Presence::required},
                                               {"port", Presence::optional},
                                               {"remoteUrl", Presence::optional},
                                               {"publicSubdomain", Presence::optional},
                                               {"zipDataUrl", Presence::optional}}};

// The create slots behind a leading id; those seven must keep the same order in both tables.
constexpr std::array<Slot, 8> kUpdateSlots = {{{"id", Presence::required},
                                               {"name", Presence::required},
                                               {"logoDataUrl", Presence::defaulted},
                                               {"accessType", Presence::required},
                                               {"port", Presence::optional},
                                               {"remoteUrl", Presence::optional},
                                               {"publicSubdomain", Presence::optional},
                                               {"zipDataUrl", Presence::optional}}};

// Compares the leading text exactly, upper and lower case included; what follows the comma is not
// looked at.
bool has_scheme_prefix(std::string_view s) {
  for (std::string_view p : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,",
                             "data:image/svg+xml;base64,"}) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// ---- folders and the document -----------------------------------------------------------------

Result<fs::path> my_apps_data_dir(const framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("读取 App 数据目录失败：" + dir.error().text);
  return *dir / "my-apps";
}

// Load and save both call this first, so no separate set-up step is needed, and the two messages
// tell which folder failed.
Status ensure_my_apps_dirs(const fs::path& my_apps_dir) {
  // The apps' records and sites are the user's alone, like everything in the data folder.
  if (auto made = files::ensure_private_dirs(my_apps_dir); !made) return fail("创建我的应用数据目录失败：" + made.error().text);
  if (auto made = files::ensure_private_dirs(my_apps_dir, "my-app-sites"); !made) {
    return fail("创建我的应用站点目录失败：" + made.error().text);
  }
  return {};
}

Result<MyAppsDocument> parse_document(std::string_view text) {
  JsonLimits limits;
  // If a repeated key were let through, one of two "apps" lists could be dropped unnoticed and the
  // next save would make the loss permanent.
  limits.reject_duplicate_keys = true;
  auto parsed = parse_json(text, limits);
  if (!parsed) return fail(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return fail("文档不是对象");
  MyAppsDocument doc;
  const Json* version = member(root, "version");
  if (version == nullptr) return fail("缺少字段 version");
  // Fractions, negative numbers and anything above 4294967295 are refused before the cast, which
  // would turn 4294967297 into 1. The number is not compared with a known version; it is kept and
  // written back by a save.
  if (!version->is_number_integer() ||
      (!version->is_number_unsigned() && version->get<std::int64_t>() < 0) ||
      version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("version 取值无效");
  }
  doc.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  const Json* apps = member(root, "apps");
  if (apps == nullptr) return fail("缺少字段 apps");
  if (!apps->is_array()) return fail("apps 类型错误");
  // One bad record fails the whole document. Skipping it would hand the caller a shorter list, and
  // saving that list would erase the record from the file.
  for (std::size_t i = 0; i < apps->size(); ++i) {
    auto r = record_of((*apps)[i], i);
    if (!r) return fail(r.error());
    doc.apps.push_back(std::move(*r));
  }
  return doc;
}

std::string serialize_document(const MyAppsDocument& doc) {
  OrderedJson root = OrderedJson::object();
  root["version"] = doc.version;
  OrderedJson apps = OrderedJson::array();
  for (const auto& r : doc.apps) apps.push_back(record_json(r));
  root["apps"] = std::move(apps);
  return dump_json(root, 2);
}

// Reading creates the folders too, so a load can fail on a folder that cannot be made even before
// there is a document.
Result<MyAppsDocument> load_document(const fs::path& my_apps_dir) {
  if (auto r = ensure_my_apps_dirs(my_apps_dir); !r) return fail(r.error());
  const fs::path path = my_apps_dir / kDocumentFileName;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return MyAppsDocument{};
  auto text = files::read_all(path);
  if (!text) return fail("读取我的应用配置失败：" + text.error().text);
  // Tested ahead of the parser, so that a wrong encoding is reported as a read failure rather than
  // a parse failure.
  if (!text::is_valid_utf8(*text)) return fail("读取我的应用配置失败：stream did not contain valid UTF-8");
  auto doc = parse_document(*text);
  if (!doc) return fail("解析我的应用配置失败：" + doc.error().text);
  return doc;
}

Status save_document(const fs::path& my_apps_dir, const MyAppsDocument& doc) {
  if (auto r = ensure_my_apps_dirs(my_apps_dir); !r) return fail(r.error());
  // The bytes are complete before a file is opened, so an encoding failure leaves the stored
  // document and the temporary name untouched.
  std::string bytes;
  try {
    bytes = serialize_document(doc);
  } catch (const std::exception& e) {
    return fail(std::string("编码我的应用配置失败：") + e.what());
  }
  // One fixed temporary name beside the document ("my-apps.tmp"), so nothing but it can be left
  // behind; it is removed when a save fails and at start-up. Saves are serialised by the
  // document's lock.
  const fs::path target = my_apps_dir / kDocumentFileName;
  const fs::path temp = document_temp_path(my_apps_dir);
  // O_TRUNC empties a leftover of the same name, whose tail would otherwise remain behind a
  // shorter text. O_NOFOLLOW makes the open fail when the name is a symbolic link, so the bytes
  // cannot land in the file it points to.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail("写入我的应用配置失败：" + process::errno_text(errno));
  int err = 0;
  // One write may take less than it was offered: if 4096 of 10000 bytes go out, the next call
  // starts at offset 4096. EINTR repeats the call with `done` unchanged, and another error ends
  // the loop through `err`.
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a power loss could leave the document's name
  // on an empty or partial file.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // The close stands first in the condition so that it runs even after a write error, and an
  // earlier error is the one kept.
  if (fd.close() != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail("写入我的应用配置失败：" + process::errno_text(err));
  }
  // Within one folder the rename replaces the document in a single step, so a reader opens either
  // the old text or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Kept aside because the unlink may overwrite errno.
    const int e = errno;
    ::unlink(temp.c_str());
    return fail("保存我的应用配置失败：" + process::errno_text(e));
  }
  // The rename is durable once the folder's entry is on disk; a folder that refuses fsync is fine.
  if (const UniqueFd dir(::open(my_apps_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
  return {};
}

// Saves and the start-up removal both take the name from here, so the two cannot drift apart.
fs::path document_temp_path(const fs::path& my_apps_dir) {
  return (my_apps_dir / kDocumentFileName).replace_extension("tmp");
}

// Failures are ignored, as a leftover does not stop the start. It must not run beside a save,
// because it would remove the file that the save is about to rename.
void remove_leftover_document_temporaries(const fs::path& my_apps_dir) {
  std::error_code ec;
  fs::remove(document_temp_path(my_apps_dir), ec);
  // Earlier builds wrote the document through temporary files of random names.
  const std::string earlier = "." + std::string(kDocumentFileName) + ".tmp-";
  // Paths are collected first and removed after the walk, since it is unspecified whether a
  // directory iterator notices entries that vanish under it.
  std::vector<fs::path> leftovers;
  fs::directory_iterator it(my_apps_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(earlier)) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) fs::remove(p, ec);
}

std::string now_iso_string() {
  // Stored records carry an explicit offset rather than "Z".
  std::string text = time::iso_utc_seconds(std::chrono::system_clock::now());
  // Swaps the one final character for the offset: "10:20:30Z" ends up as "10:20:30+00:00".
  text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// A UUID text has 36 characters; without its four hyphens 32 remain, and the prefix brings the id
// to 36. The id also names the app's site folder, so it has to stay a plain file name.
std::string new_app_id() {
  std::string hex = crypto::uuid_v4();
  std::erase(hex, '-');
  return "app_" + hex;
}

// ---- requests ---------------------------------------------------------------------------------

std::optional<CreateMyAppParams> decode_create_params(const Json& params) {
  auto m = members_of(params, kCreateSlots);
  if (!m) return std::nullopt;
  CreateMyAppParams p;
  if (!read_editable(*m, 0, p)) return std::nullopt;
  return p;
}

std::optional<UpdateMyAppParams> decode_update_params(const Json& params) {
  auto m = members_of(params, kUpdateSlots);
  if (!m) return std::nullopt;
  UpdateMyAppParams p;
  std::optional<std::string> id;
  if (!read_text((*m)[0], id) || !id) return std::nullopt;
  p.id = std::move(*id);
  if (!read_editable(*m, 1, p.fields)) return std::nullopt;
  return p;
}

// Any text passes as an id, even an empty one; whether such an app exists is for the caller to
// find out.
std::optional<MyAppIdParams> decode_app_id_params(const Json& params) {
  constexpr std::array<Slot, 1> slots = {{{"appId", Presence::required}}};
  auto m = members_of(params, slots);
  if (!m) return std::nullopt;
  std::optional<std::string> id;
  if (!read_text((*m)[0], id) || !id) return std::nullopt;
  return MyAppIdParams{std::move(*id)};
}

// As an array the order is id, then target. The target must be given, although the struct has a
// default for it.
std::optional<OpenMyAppParams> decode_open_params(const Json& params) {
  constexpr std::array<Slot, 2> slots = {{{"appId", Presence::required}, {"target", Presence::required}}};
  auto m = members_of(params, slots);
  if (!m) return std::nullopt;
  std::optional<std::string> id, target;
  if (!read_text((*m)[0], id) || !id || !read_text((*m)[1], target) || !target) return std::nullopt;
  const auto t = open_target_of(*target);
  if (!t) return std::nullopt;
  return OpenMyAppParams{std::move(*id), *t};
}

// The answer is a count and not the cleaned name, so a caller that stores the name has to trim it
// itself. Characters are counted, not bytes: eighty Chinese characters take 240 bytes and still
// fit.
Result<std::size_t> validate_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  const std::size_t n = text::char_count(trimmed);
  if (n == 0) return fail("请填写应用名称。");
  if (n > 80) return fail("应用名称最多 80 个字符。");
  return n;
}

Result<std::string> validate_logo_data_url(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  // Blank text is a valid answer and means "no logo".
  if (trimmed.empty()) return std::string();
  // The limit covers the whole data URL. Base64 spends four characters on three bytes, so the
  // image itself can have just under 300,000 bytes.
  if (trimmed.size() > 400'000) return fail("logo 文件过大，请选择更小的图片。");
  if (!has_scheme_prefix(trimmed)) return fail("logo 仅支持 png、jpeg、webp 或 svg 图片。");
  return std::string(trimmed);
}

// Returns the address in one normal spelling: Example.COM:80 under HTTP comes back as example.com/
// under http. The grammar used has no fragment, so an address with a "#" part is refused.
Result<std::string> validate_remote_url(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    // A well-formed address of another scheme, such as a "mailto:" one, has no host but deserves
    // the message about schemes. Text that does not parse, or a web address without a host, gets
    // the general one.
    if (parsed) {
      const std::string scheme = text::ascii_lower(parsed->scheme());
      if (scheme != "http" && scheme != "https") return fail("远程 URL 仅支持 http 或 https。");
    }
    return fail("请输入合法的网址。");
  }
  boost::urls::url u(*parsed);
  const std::string scheme = text::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") return fail("远程 URL 仅支持 http 或 https。");
  u.set_scheme(scheme);
  u.set_encoded_host(text::ascii_lower(u.encoded_host()));
  // The scheme's own port and an empty one (a bare colon after the host) are dropped. Others stay,
  // so 443 is kept under http.
  if (u.has_port() && ((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443") ||
                       u.port().empty())) {
    u.remove_port();
  }
  // A bare host gets "/" as its path, also in front of a query: "host?a=1" becomes "host/?a=1".
  if (u.encoded_path().empty()) u.set_path_absolute(true);
  return std::string(u.buffer());
}

Result<std::optional<std::string>> normalize_public_subdomain(const std::optional<std::string>& value) {
  // Traced through: " My-App. " is trimmed to "My-App.", loses its dot and ends as "my-app". A
  // text of dots alone becomes empty and counts as not published.
  std::string s(text::trim(value.value_or("")));
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return std::optional<std::string>();
  s = text::ascii_lower(s);
  // DNS allows 63 bytes in one label. Length is tested before the characters, so a long run of
  // Chinese text gets this message and not the one about permitted characters.
  if (s.size() >= 64) return fail("公网二级域名前缀最多 63 个字符。");
  // Both front and back need a non-empty text, which the return above ensures.
  if (s.front() == '-' || s.back() == '-') return fail("公网二级域名前缀不能以短横线开头或结尾。");
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return fail("公网二级域名仅支持小写字母、数字和短横线。");
    }
  }
  return std::optional<std::string>(std::move(s));
}

// `skip_id` names the record that may already hold the subdomain, as when an app is updated
// without changing it. The comparison is exact, so the subdomain must be normalized first, and the
// result holds only while the document's lock is kept until the save.
Status ensure_unique_public_subdomain(const std::vector<MyAppRecord>& records, const std::optional<std::string>& skip_id,
                                      const std::optional<std::string>& subdomain) {
  if (!subdomain) return {};
  for (const auto& r : records) {
    if (r.public_subdomain == subdomain && (!skip_id || r.id != *skip_id)) {
      return fail("该公网二级域名已被其它我的应用占用。");
    }
  }
  return {};
}

// ---- answers ----------------------------------------------------------------------------------

OrderedJson MyAppResponse::to_json() const {
  // Absent record values go out as null, but addresses that do not apply go out as empty texts, so
  // a client has to expect both.
  OrderedJson o = OrderedJson::object();
  o["id"] = record.id;
  o["name"] = record.name;
  o["logoDataUrl"] = record.logo_data_url;
  o["accessType"] = std::string(to_text(record.access_type));
  o["port"] = record.port ? OrderedJson(*record.port) : OrderedJson(nullptr);
  o["remoteUrl"] = record.remote_url ? OrderedJson(*record.remote_url) : OrderedJson(nullptr);
  o["localUrl"] = local_url;
  o["lanUrl"] = lan_url;
  o["publicUrl"] = public_url;
  o["publicSubdomain"] = record.public_subdomain ? OrderedJson(*record.public_subdomain) : OrderedJson(nullptr);
  o["openUrl"] = open_url;
  o["serviceStatus"] = std::string(to_text(service_status));
  o["serviceMessage"] = service_message;
  o["createdAt"] = record.created_at;
  o["updatedAt"] = record.updated_at;
  return o;
}

// A braced list of pairs that each begin with a text becomes a JSON object, here {"port":18100}
// for port 18100, and not an array.
OrderedJson AllocateMyAppPortResponse::to_json() const { return OrderedJson{{"port", port}}; }
OrderedJson MyAppOperationResponse::to_json() const { return OrderedJson{{"ok", ok}}; }

// Every failure on the way, from a missing socket to a missing route, ends in the loopback
// address, so callers get a usable text without handling errors. Only IPv4 is asked.
std::string resolve_lan_ip() {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return "127.0.0.1";
  const int fd = socket.get();
  std::string out = "127.0.0.1";
  sockaddr_in any{};
  // The wildcard address and port 0 leave both choices to the system; the connect then settles the
  // local address that getsockname reads.
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // A UDP connect sends nothing: it only makes the system pick the route and the local address.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  // Read as well as written: getsockname must find the size of the buffer here.
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) out = buf;
  }
  return out;
}

// Looks at the port alone, not at the access type or at whether a server is listening.
std::string local_url_of(const MyAppRecord& record) {
  return record.port ? "http://127.0.0.1:" + std::to_string(*record.port) : std::string();
}

MyAppResponse build_app_response(const MyAppRecord& record, const StatusMap& statuses, const std::string& lan_ip,
                                 const std::function<std::string(const std::string&)>& public_url) {
  MyAppResponse out;
  out.record = record;
  // A recorded status wins for both kinds of app. Statuses live in memory only, so an app without
  // an entry gets a fallback chosen by its access type.
  if (auto it = statuses.find(record.id); it != statuses.end()) {
    out.service_status = it->second.status;
    out.service_message = it->second.message;
  } else if (record.access_type == MyAppAccessType::remote) {
    out.service_status = MyAppServiceStatus::unavailable;
    out.service_message = "远程 URL 无本地服务。";
  } else {
    out.service_status = MyAppServiceStatus::paused;
    out.service_message = "服务未启动。";
  }
  out.local_url = local_url_of(record);
  if (record.port) out.lan_url = "http://" + lan_ip + ":" + std::to_string(*record.port);
  // Calling an empty std::function throws, hence the test of `public_url` itself. A remote app
  // gets no public address even when its record carries a subdomain.
  if (record.access_type == MyAppAccessType::local && record.public_subdomain && public_url) {
    out.public_url = public_url(*record.public_subdomain);
  }
  // A local app opens at its loopback address, not the LAN or public one, and without a port the
  // text is empty. A remote app opens at its stored URL.
  out.open_url = record.access_type == MyAppAccessType::remote ? record.remote_url.value_or("") : out.local_url;
  return out;
}

}  // namespace tw::my_apps
