/*
 * Turns the table's brotli streams back into the files they were packed from. unpack walks the
 * table, has decompress inflate each stream and stops at the first failure, so a caller gets the
 * complete map or an error, never part of a map.
 */
#include "desktop/context/embedded_assets.hpp"

#include <brotli/decode.h>

namespace tw::context {

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the room in out and comes back as the bytes written, so a stream shorter than the
  // recorded size is caught below as well.
  std::size_t decoded = file.size;
  // Never null, even for an empty file: the decoder wants somewhere to write.
  auto* target = reinterpret_cast<std::uint8_t*>(out.data());
  const auto r = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                         &decoded, target);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size)
    return fail("内置界面资源 " + std::string(file.key) + " 解压失败");
  return out;
}

Result<std::map<std::string, framework::Asset>> unpack(const EmbeddedAssetTable& table) {
  std::map<std::string, framework::Asset> out;
  for (const EmbeddedFile& file : table.files) {
    auto bytes = decompress(file);
    if (!bytes) return fail(bytes.error());
    std::string_view key = file.key;
    if (key.starts_with('/')) key.remove_prefix(1);
    out.emplace(std::string(key), framework::Asset{std::string(file.mime_type), std::move(*bytes)});
  }
  return out;
}

}  // namespace tw::context
