#pragma once
// The build-time half of the embedded interface: turns a build output folder (and, when there is
// one, the browser-extension archive) into the brotli-compressed asset table that is compiled into
// the desktop program, with the hashes of the pages' inline scripts for the content security
// policy. The program reads the table through desktop/context/embedded_assets.hpp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tw::context::asset_pack {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtensionArchiveKey = "/downloads/quorlink-extension.zip";
// Half of what the shipped table weighed, the extension archive not counted.
inline constexpr std::size_t kCompressedBudget = 275'000;

struct PackedFile {
  std::string key;        // "/" + the path inside the folder
  std::string mime_type;
  std::string brotli;     // the compressed bytes
  std::size_t size = 0;   // bytes before compression
  bool budgeted = true;   // counted against the size budget (the extension archive is not)
  fs::path source;
};

struct PageScripts {
  std::string key;                  // an HTML page of the table
  std::vector<std::string> hashes;  // base64 SHA-256 of each inline script, in page order
};

struct Pack {
  std::vector<PackedFile> files;       // by key
  std::vector<PageScripts> pages;      // every HTML page, by key
  std::vector<std::string> all_hashes; // every page's hashes, each once, in first-seen order
  // Everything whose change must rebuild the table: every file read and every folder walked (a
  // folder's time changes when entries come or go).
  std::vector<fs::path> inputs;
};

// The content type of a file, from its name's extension and, for names without a known one, its
// first bytes.
std::string mime_type_for(std::string_view file_name, std::string_view bytes);

// The text of every inline script (a <script> element without "src") of an HTML document.
std::vector<std::string> inline_scripts(std::string_view html);

// The policy's form of a script: base64 of its SHA-256 digest.
std::string script_hash(std::string_view script);

Result<std::string> brotli_compress(std::string_view bytes);

// Every regular file below `root` except system metadata files, plus the extension archive at
// kExtensionArchiveKey when a path is given (it takes the place of a file of that key).
Result<Pack> pack_folder(const fs::path& root, const std::optional<fs::path>& extension_archive = std::nullopt);

// Compressed bytes counted against the budget.
std::size_t budgeted_bytes(const Pack& pack);
Status check_budget(const Pack& pack, std::size_t budget = kCompressedBudget);

// The C++ source that defines `tw::context::embedded_asset_table()`.
std::string table_source(const Pack& pack, std::string_view origin);

// A make-style dependency file naming `target` and every input of the pack.
std::string dependency_file(std::string_view target, const Pack& pack);

// Makes `destination` hold exactly the table's files (written only where they differ, others
// removed), so that what is served from disk is what the program embeds.
Status mirror_into(const Pack& pack, const fs::path& destination);

// Writes `content` unless the file already holds exactly it, so that an unchanged table is not
// compiled again.
Status write_if_changed(const fs::path& path, std::string_view content);

}  // namespace tw::context::asset_pack
