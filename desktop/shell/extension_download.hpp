#pragma once
// Saving the browser extension the application carries into the user's download folder, under a
// name that overwrites nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::shell {

// The archive's file name, and the key of its bytes among the embedded assets as the framework
// serves them (the table's "/downloads/quorlink-extension.zip" without its leading "/").
inline constexpr std::string_view kExtensionArchiveName = "quorlink-extension.zip";
inline constexpr std::string_view kExtensionArchiveAssetKey = "downloads/quorlink-extension.zip";
inline constexpr int kExtensionArchiveMaxNumber = 99;

struct DownloadFolderSettings {
  // $XDG_CONFIG_HOME, else ~/.config: where "user-dirs.dirs" names the user's folders.
  std::optional<std::filesystem::path> config_home;
  std::optional<std::filesystem::path> home;
};

// XDG_DOWNLOAD_DIR as "user-dirs.dirs" assigns it (the last assignment holds); nothing when the
// file names no usable folder.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view content,
                                                                 const std::filesystem::path& home);
// The folder "user-dirs.dirs" names for downloads, else ~/Downloads.
Result<std::filesystem::path> resolve_download_dir(const DownloadFolderSettings& settings);

// "quorlink-extension.zip", then "quorlink-extension-1.zip" ... "-99.zip".
std::string extension_archive_candidate(int number);
// Writes `bytes` under the first free candidate name in `folder`; a name is claimed by creating
// it exclusively, so a file or folder that appears meanwhile is never overwritten.
Result<std::filesystem::path> save_to_free_archive_name(const std::filesystem::path& folder, std::string_view bytes);

struct BrowserExtensionDownloadResponse {
  std::string file_path;
};
Json to_json(const BrowserExtensionDownloadResponse& response);

// Every failure, a refused window included, is recorded in the desktop error log and answered
// with the log's text.
Result<BrowserExtensionDownloadResponse> download_browser_extension_zip(const framework::AppHandle& app,
                                                                       std::string_view window,
                                                                       const DownloadFolderSettings& settings);

}  // namespace tw::shell
