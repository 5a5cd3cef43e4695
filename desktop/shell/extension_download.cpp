/*
 * Saves the extension archive carried among the application's assets into the user's download
 * folder and answers with the path written. A request passes the window check, the asset lookup
 * and the choice of folder in that order before anything is created, so a refused window or an
 * absent archive leaves no folder behind. The folder comes from "user-dirs.dirs" or falls back to
 * Downloads under the home, and names are then tried in number order. Each step hands its failure
 * up as a Result, and the entry point replaces it with one recorded error.
 */
#include "desktop/shell/extension_download.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/shell/launch_at_login.hpp"

namespace tw::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kHomeVariable = "$HOME";

bool taken(const fs::path& path) {
  // The error code keeps the call from throwing. A path that cannot be examined counts as free,
  // and the create that follows then reports the failure.
  std::error_code ec;
  // A dangling link holds the name as well.
  return fs::exists(fs::symlink_status(path, ec));
}

// The text between the double quotes of a shell assignment, with the escapes a shell undoes
// there; nothing when the value is not one quoted word.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      // Only blanks may follow the closing quote: "/a" alone passes, while "/a"b or a trailing
      // remark makes the whole value unusable.
      if (!text::trim(value.substr(i + 1)).empty()) return std::nullopt;
      return out;
    }
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> download_dir_from_user_dirs(std::string_view content, const fs::path& home) {
  std::optional<fs::path> found;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = text::trim(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.empty() || line.front() == '#' || !line.starts_with(kDownloadKey)) continue;
    // What follows the key decides whether it is the whole name: XDG_DOWNLOAD_DIR_OLD leaves
    // "_OLD=...", which does not start with "=" and is skipped.
    std::string_view rest = text::trim_start(line.substr(kDownloadKey.size()));
    if (rest.empty() || rest.front() != '=') continue;
    auto value = unquote(text::trim(rest.substr(1)));
    // Skipping an unusable line leaves `found` as it was, so an earlier good assignment survives a
    // later bad one.
    if (!value) continue;
    std::string_view v = *value;
    if (v.starts_with(kHomeVariable)) {
      v.remove_prefix(kHomeVariable.size());
      // "$HOMEX/dl" leaves "X/dl" here, which is another variable and not a folder under the home.
      if (!v.empty() && v.front() != '/') continue;
      while (!v.empty() && v.front() == '/') v.remove_prefix(1);
      // The leading slashes had to go first, because joining a path with an absolute one discards
      // the left side: home / "/dl" would be "/dl".
      found = v.empty() ? home : home / std::string(v);
    } else if (v.starts_with('/')) {
      found = fs::path(std::string(v));
    }
  }
  return found;
}

Result<fs::path> resolve_download_dir(const DownloadFolderSettings& settings) {
  if (!settings.home) return fail(std::string(kLoginPathUnavailable));
  if (settings.config_home) {
    auto content = files::read_all(*settings.config_home / "user-dirs.dirs");
    if (content) {
      if (auto dir = download_dir_from_user_dirs(*content, *settings.home)) return *dir;
    }
  }
  return *settings.home / "Downloads";
}

std::string extension_archive_candidate(int number) {
  if (number == 0) return std::string(kExtensionArchiveName);
  return "quorlink-extension-" + std::to_string(number) + ".zip";
}

Result<fs::path> save_to_free_archive_name(const fs::path& folder, std::string_view bytes) {
  for (int number = 0; number <= kExtensionArchiveMaxNumber; ++number) {
    const fs::path target = folder / extension_archive_candidate(number);
    if (taken(target)) continue;
    auto created = files::create_exclusive(target, bytes, fs::perms(0644));
    if (created) return target;
    // Someone claimed the name between the look and the create: try the next one.
    if (taken(target)) continue;
    // The name is still free, so the create failed for a reason that the next number would not
    // cure.
    return fail(created.error());
  }
  return fail("没有可用的扩展包文件名");
}

Json to_json(const BrowserExtensionDownloadResponse& response) { return Json{{"filePath", response.file_path}}; }

Result<BrowserExtensionDownloadResponse> download_browser_extension_zip(const framework::AppHandle& app,
                                                                       std::string_view window,
                                                                       const DownloadFolderSettings& settings) {
  const auto save = [&]() -> Result<fs::path> {
    if (auto w = app_core::require_hub(window); !w) return fail(w.error());
    const auto& assets = app.context().assets;
    const auto archive = assets.find(std::string(kExtensionArchiveAssetKey));
    if (archive == assets.end()) return fail("应用未携带浏览器扩展包");
    auto folder = resolve_download_dir(settings);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return fail(ec.message());
    return save_to_free_archive_name(*folder, archive->second.bytes);
  };
  auto saved = save();
  // The reason stays here: the caller and the log see only the recorded failure.
  if (!saved)
    return fail(app_core::record_desktop_error(app, app_core::DesktopErrorCode::BROWSER_EXTENSION_DOWNLOAD_FAILED,
                                               app_core::DesktopOperation::download_browser_extension_zip));
  // A Linux path may hold bytes that are not UTF-8, so the text answered can differ from the name
  // on disk.
  return BrowserExtensionDownloadResponse{text::sanitize_utf8(saved->string())};
}

}  // namespace tw::shell
