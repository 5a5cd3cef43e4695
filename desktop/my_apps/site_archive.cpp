#include "desktop/my_apps/detail/site_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tw::my_apps {

namespace {

constexpr std::string_view kUnsafePath = "zip 包包含不安全路径。";
constexpr std::string_view kEntryUnreadable = "读取 zip 包内容失败。";

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

Result<Archive> open_archive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail("zip 包格式无效。");
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (za == nullptr) {
    zip_source_free(source);
    return fail("zip 包格式无效。");
  }
  return Archive(za);
}

// The entry's path inside the site, "" for an entry that names nothing, or nothing when the name
// could lead anywhere else: absolute, with "..", a backslash or a drive letter, or a NUL.
std::optional<std::string> safe_relative_path(std::string_view name) {
  if (name.empty()) return std::string();
  if (name.find('\0') != std::string_view::npos || name.front() == '/' ||
      name.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const std::string_view seg =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// For every central-directory entry, in order, whether its stored name holds a NUL byte. The
// library hands names out as C texts, which would cut such a name short at the NUL; the archive's
// own bytes tell the whole name. Nothing when the directory cannot be walked as `count` entries.
std::optional<std::vector<bool>> names_with_nul(std::string_view zip, std::uint64_t count) {
  constexpr std::size_t kEnd = 22;
  if (zip.size() < kEnd) return std::nullopt;
  // The end record: the last signature whose comment ends with the archive, else the last signature.
  std::optional<std::size_t> end;
  std::optional<std::size_t> last_seen;
  const std::size_t lowest = zip.size() > kEnd + 0xFFFF ? zip.size() - kEnd - 0xFFFF : 0;
  for (std::size_t at = zip.size() - kEnd + 1; at-- > lowest;) {
    if (zip.compare(at, 4, "PK\5\6") != 0) continue;
    if (!last_seen) last_seen = at;
    if (at + kEnd + little_endian(zip, at + 20, 2) == zip.size()) {
      end = at;
      break;
    }
  }
  if (!end) end = last_seen;
  if (!end) return std::nullopt;
  std::uint64_t size = little_endian(zip, *end + 12, 4);
  std::size_t directory_end = *end;
  // A ZIP64 archive: a locator right before the end record, and the larger end record before it
  // (found by its place, or else by the offset the locator states).
  if (*end >= 20 && zip.compare(*end - 20, 4, "PK\6\7") == 0) {
    const std::size_t locator = *end - 20;
    std::optional<std::size_t> record;
    if (locator >= 56 && zip.compare(locator - 56, 4, "PK\6\6") == 0) {
      record = locator - 56;
    } else if (const std::uint64_t stated = little_endian(zip, locator + 8, 8);
               stated + 56 <= locator && zip.compare(static_cast<std::size_t>(stated), 4, "PK\6\6") == 0) {
      record = static_cast<std::size_t>(stated);
    }
    if (!record) return std::nullopt;
    size = little_endian(zip, *record + 40, 8);
    directory_end = *record;
  }
  if (size > directory_end) return std::nullopt;
  std::size_t at = directory_end - static_cast<std::size_t>(size);
  std::vector<bool> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 20)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > directory_end || zip.compare(at, 4, "PK\1\2") != 0) return std::nullopt;
    const auto name_len = static_cast<std::size_t>(little_endian(zip, at + 28, 2));
    const auto extra_len = static_cast<std::size_t>(little_endian(zip, at + 30, 2));
    const auto comment_len = static_cast<std::size_t>(little_endian(zip, at + 32, 2));
    if (at + 46 + name_len > directory_end) return std::nullopt;
    out.push_back(zip.substr(at + 46, name_len).find('\0') != std::string_view::npos);
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// Only these two methods make a site; any other (bzip2, xz, zstd and so on) is refused even where
// the library could read it.
bool method_allowed(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_COMP_METHOD) == 0) return false;
  return st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

std::string errno_text() { return process::errno_text(errno); }

Status remove_tree(const fs::path& path, std::string_view message) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(std::string(message) + ec.message());
  return {};
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct Budget {
  const ExtractionLimits& limits;
  std::uint64_t archive_bytes;
  std::uint64_t written = 0;

  // The refusal for `more` bytes on top of those written, if any.
  std::optional<std::string_view> take(std::uint64_t more) {
    written += more;
    if (written > limits.max_written_bytes) return kTooLarge;
    if (written > limits.ratio_floor_bytes && written / std::max<std::uint64_t>(archive_bytes, 1) >= limits.max_expansion_ratio) {
      return kRatioTooHigh;
    }
    return std::nullopt;
  }
};

Status write_entry(zip_file_t* entry, const fs::path& target, Budget& budget) {
  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return fail("写入解压文件失败：" + errno_text());
  const int fd = file.get();
  std::array<char, 65536> buf{};
  Status outcome;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) {
      outcome = fail(std::string("解压文件失败：") + zip_file_strerror(entry));
      break;
    }
    if (n == 0) break;
    if (auto refused = budget.take(static_cast<std::uint64_t>(n))) {
      outcome = fail(*refused);
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        outcome = fail("解压文件失败：" + errno_text());
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (!outcome) break;
  }
  if (file.close() != 0 && outcome) outcome = fail("解压文件失败：" + errno_text());
  return outcome;
}

// Puts `staging` where `site` is. With an old site there, both trade places in one step, and the
// old one is then removed with the temporary folder.
Status put_in_place(const fs::path& staging, const fs::path& site, const fs::path& temp) {
  if (exists_no_follow(site)) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, site.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail("替换旧站点目录失败：" + errno_text());
      // A file system without the exchange: move the old site aside first, then the new one in.
      fs::path aside = site;
      aside += ".old";
      if (auto r = remove_tree(aside, "替换旧站点目录失败："); !r) return r;
      if (::rename(site.c_str(), aside.c_str()) != 0) return fail("替换旧站点目录失败：" + errno_text());
      if (::rename(staging.c_str(), site.c_str()) != 0) {
        const std::string why = errno_text();
        (void)::rename(aside.c_str(), site.c_str());
        return fail("保存站点目录失败：" + why);
      }
      (void)remove_tree(aside, "");
    }
  } else if (::rename(staging.c_str(), site.c_str()) != 0) {
    return fail("保存站点目录失败：" + errno_text());
  }
  // What is left (the old site, top-level files beside the site folder) goes with the temporary
  // folder; a leftover is removed by the next upload.
  if (exists_no_follow(temp)) (void)remove_tree(temp, "");
  return {};
}

bool valid_app_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path site_root(const fs::path& my_apps_dir, std::string_view app_id) {
  return my_apps_dir / "my-app-sites" / fs::path(std::string(app_id));
}

bool site_has_index(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "index.html", ec);
}

Result<std::string> decode_site_data_url(std::string_view data_url) {
  const std::string_view url = text::trim(data_url);
  const auto marker = url.find(";base64,");
  if (marker == std::string_view::npos || !url.starts_with("data:") || marker <= 5) {
    return fail("上传文件格式无效。");
  }
  const std::string_view media = url.substr(5, marker - 5);
  if (media != "application/zip" && media != "application/x-zip-compressed" && media != "application/octet-stream") {
    return fail("请上传 zip 压缩包。");
  }
  const std::string_view payload = url.substr(marker + 8);
  if (payload.empty()) return std::string();
  auto bytes = crypto::base64_decode(payload);
  if (!bytes) return fail("上传文件 base64 内容无效。");
  return std::move(*bytes);
}

Result<fs::path> resolve_extracted_site_root(const fs::path& folder) {
  if (site_has_index(folder)) return folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("读取解压目录失败：" + ec.message());
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("读取解压目录项失败：" + ec.message());
    const std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name) && (name == "__MACOSX" || name == ".DS_Store" || name.starts_with("._"))) continue;
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  if (ec) return fail("读取解压目录项失败：" + ec.message());
  if (dirs.size() == 1 && site_has_index(dirs[0])) return dirs[0];
  return fail("zip 包根目录或第一层目录必须包含 index.html。");
}

namespace {

// Unpacks every entry into `temp` and puts the site in place; the caller removes `temp` when this
// fails.
Status unpack_into(zip_t* za, const std::string& bytes, zip_int64_t count, const std::vector<bool>& nul_names,
                   const fs::path& temp, const fs::path& site, const ExtractionLimits& limits) {
  std::error_code ec;
  Budget budget{limits, bytes.size()};
  std::uint64_t files = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (!method_allowed(za, index)) return fail(kEntryUnreadable);
    Entry entry(zip_fopen_index(za, index, 0));
    if (!entry) return fail(kEntryUnreadable);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
    if (raw == nullptr) return fail(kEntryUnreadable);
    const std::string_view name(raw);
    if (nul_names[static_cast<std::size_t>(i)]) return fail(kUnsafePath);
    if (is_symlink_entry(za, index)) return fail(kUnsafePath);
    auto rel = safe_relative_path(name);
    if (!rel) return fail(kUnsafePath);
    if (rel->empty()) continue;
    const fs::path target = temp / fs::path(*rel);
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) return fail("创建解压目录失败：" + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("创建解压父目录失败：" + ec.message());
    if (auto r = write_entry(entry.get(), target, budget); !r) return r;
    ++files;
  }
  if (files == 0) return fail("zip 包内没有可托管的文件。");
  auto root = resolve_extracted_site_root(temp);
  if (!root) return fail(root.error());
  return put_in_place(*root, site, temp);
}

fs::path beside(const fs::path& site, std::string_view extension) {
  fs::path p = site;
  p += extension;
  return p;
}

}  // namespace

Status extract_site_zip(const fs::path& my_apps_dir, std::string_view app_id, std::string_view zip_data_url,
                        const ExtractionLimits& limits) {
  auto bytes = decode_site_data_url(zip_data_url);
  if (!bytes) return fail(bytes.error());
  // The library would take no bytes for a new, empty archive.
  if (bytes->empty()) return fail("zip 包格式无效。");
  auto archive = open_archive(*bytes);
  if (!archive) return fail(archive.error());
  zip_t* za = archive->get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return fail("zip 包格式无效。");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) return fail(kTooManyEntries);
  const auto nul_names = names_with_nul(*bytes, static_cast<std::uint64_t>(count));
  if (!nul_names) return fail("zip 包格式无效。");
  if (!valid_app_id(app_id)) return fail("创建临时站点目录失败：" + process::errno_text(EINVAL));

  const fs::path site = site_root(my_apps_dir, app_id);
  const fs::path temp = beside(site, ".tmp");
  if (exists_no_follow(temp)) {
    if (auto r = remove_tree(temp, "清理临时站点目录失败："); !r) return r;
  }
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return fail("创建临时站点目录失败：" + ec.message());
  auto placed = unpack_into(za, *bytes, count, *nul_names, temp, site, limits);
  // Nothing of a refused or failed upload stays on the disk; the old site, if any, is untouched.
  if (!placed && exists_no_follow(temp)) (void)remove_tree(temp, "");
  return placed;
}

Status remove_site_dir(const fs::path& my_apps_dir, std::string_view app_id) {
  if (!valid_app_id(app_id)) return {};
  const fs::path site = site_root(my_apps_dir, app_id);
  // What an interrupted upload of the app may have left beside its site goes with it.
  for (const auto& leftover : {beside(site, ".tmp"), beside(site, ".old")}) {
    if (exists_no_follow(leftover)) (void)remove_tree(leftover, "");
  }
  if (!exists_no_follow(site)) return {};
  return remove_tree(site, "删除站点目录失败：");
}

void remove_leftover_site_folders(const fs::path& my_apps_dir) {
  std::error_code ec;
  fs::directory_iterator it(my_apps_dir / "my-app-sites", ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".old")) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) (void)remove_tree(p, "");
}

}  // namespace tw::my_apps
