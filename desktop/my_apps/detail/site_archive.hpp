#pragma once
// A hosted app's site from its uploaded ZIP archive. The archive is unpacked into a temporary
// folder beside the site with every name checked and the written bytes, entry count and expansion
// ratio capped; only a complete site takes the place of the old one, in one atomic exchange, so a
// request never meets half of either. A refused or failed upload leaves nothing behind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tw::my_apps {

namespace fs = std::filesystem;

struct ExtractionLimits {
  std::uint64_t max_written_bytes = 512ull * 1024 * 1024;
  std::uint64_t max_entries = 10'000;
  // Written bytes may exceed the archive's size this many times (beyond a small floor).
  std::uint64_t max_expansion_ratio = 200;
  std::uint64_t ratio_floor_bytes = 1024 * 1024;
};

inline constexpr std::string_view kTooManyEntries = "zip 包内文件数量超过限制。";
inline constexpr std::string_view kTooLarge = "zip 包解压后的内容超过大小限制。";
inline constexpr std::string_view kRatioTooHigh = "zip 包压缩比异常，已拒绝解压。";

// app data / "my-apps" / "my-app-sites" / id.
fs::path site_root(const fs::path& my_apps_dir, std::string_view app_id);

// The decoded bytes of a site data URL, or the refusal text.
Result<std::string> decode_site_data_url(std::string_view data_url);

Status extract_site_zip(const fs::path& my_apps_dir, std::string_view app_id, std::string_view zip_data_url,
                        const ExtractionLimits& limits = {});

// The folder that holds the site's "index.html": the folder itself or its one first-level folder.
Result<fs::path> resolve_extracted_site_root(const fs::path& folder);

// The app's site folder and whatever an interrupted upload left beside it.
Status remove_site_dir(const fs::path& my_apps_dir, std::string_view app_id);
// Removes the temporary folders that uploads cut short by an ended process left behind; for the
// start, before any upload runs.
void remove_leftover_site_folders(const fs::path& my_apps_dir);

// Whether "index.html" at the top of the folder is a regular file.
bool site_has_index(const fs::path& folder);

}  // namespace tw::my_apps
