// The asset packer the build runs: writes the embedded asset table of a folder, its dependency
// file and a stamp, and optionally mirrors the folder's packed files for the built-in web site.
//
//   tidewell_asset_pack --root DIR --output FILE.cpp --stamp FILE [--depfile FILE]
//                       [--extension-archive ZIP] [--budget BYTES] [--mirror DIR]

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "desktop/context/asset_pack/asset_pack.hpp"

namespace pack = tw::context::asset_pack;

namespace {

int refuse(const std::string& text) {
  std::fprintf(stderr, "tidewell_asset_pack: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<pack::fs::path> root, output, stamp, depfile, archive, mirror;
  std::size_t budget = pack::kCompressedBudget;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return refuse("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--root") root = value;
    else if (flag == "--output") output = value;
    else if (flag == "--stamp") stamp = value;
    else if (flag == "--depfile") depfile = value;
    else if (flag == "--extension-archive") { if (!value.empty()) archive = value; }
    else if (flag == "--mirror") mirror = value;
    else if (flag == "--budget") {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return refuse("--budget needs a byte count, not " + value);
      budget = static_cast<std::size_t>(n);
    } else return refuse("unknown option " + std::string(flag));
  }
  if (!root || !output || !stamp) return refuse("--root, --output and --stamp are required");

  auto packed = pack::pack_folder(*root, archive);
  if (!packed) return refuse(packed.error().text);
  if (auto ok = pack::check_budget(*packed, budget); !ok) return refuse(ok.error().text);
  if (auto ok = pack::write_if_changed(*output, pack::table_source(*packed, root->generic_string())); !ok)
    return refuse(ok.error().text);
  if (depfile) {
    if (auto ok = pack::write_if_changed(*depfile, pack::dependency_file(stamp->string(), *packed)); !ok)
      return refuse(ok.error().text);
  }
  if (mirror) {
    if (auto ok = pack::mirror_into(*packed, *mirror); !ok) return refuse(ok.error().text);
  }
  // Always rewritten: the stamp tells the build that the table is current, whether or not the
  // source had to change.
  if (auto ok = tw::files::write_atomic(*stamp, std::to_string(pack::budgeted_bytes(*packed)) + "\n"); !ok)
    return refuse("cannot write " + stamp->string() + ": " + ok.error().text);
  return 0;
}
