#pragma once
// The interface's build output as compiled into the program: one record per file with its key
// ("/" + the path in the build output), content type and brotli stream, and the base64 SHA-256
// hashes of the inline scripts of each HTML page and of all pages. The table itself is generated
// at build time (see asset_pack/).

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::context {

struct EmbeddedFile {
  std::string_view key;
  std::string_view mime_type;
  std::string_view brotli;
  std::size_t size;  // bytes once decompressed
};

struct EmbeddedPage {
  std::string_view key;
  std::span<const std::string_view> script_hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedFile> files;
  std::span<const EmbeddedPage> pages;
  std::span<const std::string_view> script_hashes;  // of every page, each once
};

// The table of this build.
const EmbeddedAssetTable& embedded_asset_table();

Result<std::string> decompress(const EmbeddedFile& file);

// Every file decompressed, by key without its leading "/", as the window framework serves them.
Result<std::map<std::string, framework::Asset>> unpack(const EmbeddedAssetTable& table);

}  // namespace tw::context
