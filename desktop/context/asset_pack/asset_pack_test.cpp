// The asset packer against fixture folders: the table it makes, the content types, the brotli
// streams decoded by the library itself, the inline-script hashes computed here with OpenSSL, and
// the build tool's outputs and its size budget.

#include "desktop/context/asset_pack/asset_pack.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/process.hpp"
#include "tests/support/test_support.hpp"

namespace tw::context::asset_pack {
namespace {

// Creates the folders above `path` and replaces an existing file. Binary mode keeps NULs and line
// ends as given.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed with OpenSSL here instead of by script_hash, so that the two can be compared. SHA-256
// yields 32 bytes, which become 44 characters and a NUL, well within the 128; the returned count
// leaves out the NUL.
std::string openssl_hash(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[128];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string brotli_decode(const PackedFile& f) {
  // One byte more than expected, so a stream that decodes to a little too much shows up as a
  // longer string, and an empty file still has a buffer.
  std::string out(f.size + 1, '\0');
  std::size_t size = out.size();
  const auto r = BrotliDecoderDecompress(f.brotli.size(), reinterpret_cast<const uint8_t*>(f.brotli.data()), &size,
                                         reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS) << f.key;
  out.resize(size);
  return out;
}

// Bytes that brotli cannot shrink, the same on every run.
std::string incompressible(std::size_t n, unsigned seed = 7) {
  // The C++ standard fixes the sequence mt19937 gives for a seed. A longer string from the same
  // seed therefore starts with the shorter one, which the budget test's search for a length builds
  // on.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The line breaks and the indentation around the function belong to the element's text, so they
// count in its hash.
constexpr std::string_view kModeScript =
    "\n      (function () {\n        var m = new URLSearchParams(location.search).get(\"mode\");\n"
    "        document.documentElement.dataset.windowMode = m === \"toast\" ? m : \"hub\";\n      })();\n    ";
// The end tag is split over two strings because "</script" within the text would end the element
// early.
constexpr std::string_view kSecondScript = "window.__ready = '</scrip' + 't>';";

// Of the four script tags, two are inline, one loads a file and one sits in a comment. The last is
// in capitals and has a '>' inside a quoted attribute, which the scanner must step over to find
// where the text starts.
std::string entry_page() {
  return std::string("<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"UTF-8\" />\n"
                     "<title>Tidewell</title>\n<script>") +
         std::string(kModeScript) +
         "</script>\n"
         "<script type=\"module\" crossorigin src=\"/assets/index-Ab12.js\"></script>\n"
         "<!-- <script>window.commentedOut = true;</script> -->\n"
         "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-l3AqK6RW.css\">\n"
         "<SCRIPT data-x=\"a > b\">" +
         std::string(kSecondScript) + "</SCRIPT></head>\n<body><div id=\"app\"></div></body></html>\n";
}

// The explicit 16 keeps the NULs that would otherwise end the literal: 8 bytes of signature, 4 of
// chunk length and 4 of "IHDR".
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + incompressible(300);

// The fixture: a build output with the files a build makes, system metadata and a symlink.
void make_build_output(const fs::path& root) {
  write(root / "index.html", entry_page());
  write(root / "assets/index-Ab12.js", "import('./route-Cd34.js');\n" + std::string(4000, 'x'));
  write(root / "assets/route-Cd34.js", "export default 1;\n");
  write(root / "assets/index-l3AqK6RW.css", ":root{--bg:#fff}.dark{--bg:#000}\n");
  write(root / "assets/tidewellLogo-DbqOh_XS.png", kPng);
  write(root / "fonts/ui.woff2", "wOF2" + incompressible(64));
  write(root / "docs/index.html", "<!doctype html><title>docs</title><script src=\"/a.js\"></script>");
  // Without an extension the content decides: valid UTF-8 and no NUL make it text/plain.
  write(root / "LICENSE", "MIT 许可\n");
  // No known extension, no known first bytes and a NUL, so it falls through to
  // application/octet-stream.
  write(root / "blob", std::string("\0\1\2\3", 4));
  write(root / "with space.txt", "space");
  // This file, the next one and the link must not reach the table: is_metadata_file matches both
  // names, and links are not followed.
  write(root / ".DS_Store", "Bud1");
  write(root / "assets/._index-Ab12.js", "apple double");
  fs::create_symlink(root / "LICENSE", root / "license-link");
}

// Ten of the fixture's twelve files are expected, and not the link. The rows follow the byte order
// of the keys, in which "/LICENSE" precedes "/assets/..." because capitals sort before small
// letters.
TEST(AssetPack, TablesEveryBuildFileWithItsTypeAndAStreamThatDecodesToItsBytes) {
  testing::TempDir dir;
  make_build_output(dir.path());
  auto pack = pack_folder(dir.path());
  ASSERT_OK(pack);

  struct Row {
    const char* key;
    const char* mime;
  } expected[] = {
      {"/LICENSE", "text/plain"},
      {"/assets/index-Ab12.js", "text/javascript"},
      {"/assets/index-l3AqK6RW.css", "text/css"},
      {"/assets/route-Cd34.js", "text/javascript"},
      {"/assets/tidewellLogo-DbqOh_XS.png", "image/png"},
      {"/blob", "application/octet-stream"},
      {"/docs/index.html", "text/html"},
      {"/fonts/ui.woff2", "font/woff2"},
      {"/index.html", "text/html"},
      {"/with space.txt", "text/plain"},
  };
  // Fatal on a mismatch, as the loop walks both lists by one index.
  ASSERT_EQ(pack->files.size(), std::size(expected));
  std::size_t compressed = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const PackedFile& f = pack->files[i];
    SCOPED_TRACE(f.key);
    EXPECT_EQ(f.key, expected[i].key);
    EXPECT_EQ(f.mime_type, expected[i].mime);
    EXPECT_TRUE(f.budgeted);
    // With its leading slash the key would be an absolute path and replace the folder in the join.
    const std::string original = read(dir.path() / f.key.substr(1));
    EXPECT_EQ(f.size, original.size());
    EXPECT_EQ(brotli_decode(f), original);
    compressed += f.brotli.size();
  }
  // The budget counts every file here, since no extension archive was given.
  EXPECT_EQ(budgeted_bytes(*pack), compressed);
  // The long run of one letter shrinks; the random image does not.
  EXPECT_LT(pack->files[1].brotli.size(), 200u);

  // The hashes of the entry page's two inline scripts, in page order; the external script and the
  // commented-out one give none, nor does the page with only an external script.
  ASSERT_EQ(pack->pages.size(), 2u);
  EXPECT_EQ(pack->pages[0].key, "/docs/index.html");
  EXPECT_TRUE(pack->pages[0].hashes.empty());
  EXPECT_EQ(pack->pages[1].key, "/index.html");
  const std::vector<std::string> hashes{openssl_hash(kModeScript), openssl_hash(kSecondScript)};
  EXPECT_EQ(pack->pages[1].hashes, hashes);
  // The pack-wide list equals the entry page's own, because the other page adds nothing and the
  // two scripts differ.
  EXPECT_EQ(pack->all_hashes, hashes);
  EXPECT_EQ(script_hash(kModeScript), hashes[0]);
}

// An empty element gives one empty string instead of nothing, "data-src" is not a source, longer
// names such as "<scripts" are other elements, and an element that never closes runs to the end.
// The texts keep their white space.
TEST(AssetPack, InlineScriptsAreTheTextsOfScriptElementsWithoutSource) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<script></script>", {""}},
      {"<script type=\"module\">b()</script><script src=x.js></script>", {"b()"}},
      {"<script SRC='y.js'></script><Script defer>c()</sCrIpT>", {"c()"}},
      {"<script data-src=\"z\">d()</script>", {"d()"}},
      {"<script title='>'>e()</script>", {"e()"}},
      {"<!-- <script>f()</script> --><script>g()</script>", {"g()"}},
      {"<scripts>h()</scripts><script-x>i()</script-x>", {}},
      {"<script>\n  j()\n</script >", {"\n  j()\n"}},
      {"<p>no scripts</p>", {}},
      {"<script>unterminated", {"unterminated"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

// Rows with a known extension pass no bytes, so the name alone must decide; the other names have
// no dot and leave it to the content. In "\xc3\x28" the first byte announces a two-byte character
// that the second does not complete, so it is not text.
TEST(AssetPack, ContentTypeComesFromTheExtensionThenFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"index.html", "", "text/html"},
      {"PAGE.HTM", "", "text/html"},
      {"a.js", "", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"a.css", "", "text/css"},
      {"a.json", "", "application/json"},
      {"a.js.map", "", "application/json"},
      {"a.svg", "", "image/svg+xml"},
      {"a.ico", "", "image/x-icon"},
      {"a.woff", "", "font/woff"},
      {"a.wasm", "", "application/wasm"},
      {"quorlink-extension.zip", "", "application/zip"},
      {"logo", kPng, "image/png"},
      {"photo", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"archive", std::string("PK\x03\x04", 4), "application/zip"},
      {"module", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"page", "  <!DOCTYPE html><p>", "text/html"},
      {"drawing", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"README", "说明文字", "text/plain"},
      {"data", std::string("\0\1", 2), "application/octet-stream"},
      {"bad-utf8", "\xc3\x28", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name, c.bytes), c.mime) << c.name;
}

// Packs the same folder twice, without and with an archive path, to see the older copy in the
// folder give way.
TEST(AssetPack, TheExtensionArchiveTakesItsSlotOutsideTheBudget) {
  testing::TempDir dir;
  make_build_output(dir.path() / "dist");
  write(dir.path() / "dist/downloads/quorlink-extension.zip", "an older copy");
  const std::string zip = std::string("PK\x03\x04", 4) + incompressible(5000, 11);
  write(dir.path() / "quorlink-extension.zip", zip);

  auto without = pack_folder(dir.path() / "dist");
  ASSERT_OK(without);
  auto with = pack_folder(dir.path() / "dist", dir.path() / "quorlink-extension.zip");
  ASSERT_OK(with);
  // Equal counts show that the archive replaced the older copy and was not added beside it.
  ASSERT_EQ(with->files.size(), without->files.size());
  const auto it = std::find_if(with->files.begin(), with->files.end(),
                               [](const PackedFile& f) { return f.key == kExtensionArchiveKey; });
  ASSERT_NE(it, with->files.end());
  EXPECT_EQ(it->key, "/downloads/quorlink-extension.zip");
  EXPECT_EQ(it->mime_type, "application/zip");
  EXPECT_FALSE(it->budgeted);
  EXPECT_EQ(brotli_decode(*it), zip);
  const auto old = std::find_if(without->files.begin(), without->files.end(),
                                [](const PackedFile& f) { return f.key == kExtensionArchiveKey; });
  ASSERT_NE(old, without->files.end());
  // Without an archive path the old copy is an ordinary counted file; with one, the copy is gone
  // and its replacement is not counted. The totals thus differ by exactly the old copy's
  // compressed size.
  EXPECT_EQ(budgeted_bytes(*with), budgeted_bytes(*without) - old->brotli.size());
}

TEST(AssetPack, BudgetAdmitsUpToItsBytesAndNamesSizeAndBudgetBeyond) {
  // Only the length of `brotli` and the flag enter the sum, so a repeated letter can stand in for
  // a real stream.
  auto pack_of = [](std::vector<std::pair<std::size_t, bool>> sizes) {
    Pack p;
    for (auto [size, budgeted] : sizes) p.files.push_back(PackedFile{"/f", "", std::string(size, 'b'), size, budgeted, {}});
    return p;
  };
  // 200,000 + 75,000 meets the limit of 275,000 exactly and passes. In the next pack the 67,863
  // bytes on top are not counted and change nothing.
  EXPECT_OK(check_budget(pack_of({{200'000, true}, {75'000, true}})));
  EXPECT_OK(check_budget(pack_of({{275'000, true}, {67'863, false}})));
  // One byte more, 275,001 in all, is refused.
  const auto over = check_budget(pack_of({{200'000, true}, {75'001, true}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text,
            "the embedded interface assets take 275001 compressed bytes, over the budget of 275000 bytes "
            "(the extension archive not counted)");
  // An explicit budget takes the place of the default: 11 bytes are over 10.
  EXPECT_FALSE(check_budget(pack_of({{11, true}}), 10));
}

// Runs the built packer as a process of its own. If that does not work, the test is marked as
// failed and an empty result comes back, so the caller needs no check for a missing value.
process::CapturedRun run_tool(std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = TIDEWELL_ASSET_PACK;
  o.args = std::move(args);
  process::RunOptions limits;
  limits.time_limit = std::chrono::minutes(2);
  auto r = process::run(o, limits);
  EXPECT_TRUE(r.has_value()) << testing::error_of(r);
  return r ? *r : process::CapturedRun{};
}

// Runs the tool three times with the same arguments: into a fresh output folder, again with
// nothing changed, and after one source file has changed.
TEST(AssetPackTool, WritesTableStampDependenciesAndMirrorAndLeavesAnUnchangedTableAlone) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "dist";
  make_build_output(root);
  const fs::path out = dir.path() / "out";
  const fs::path mirror = dir.path() / "site";
  // No source file matches this one, so mirroring has to delete it; the comparison of names
  // further down would show it otherwise.
  write(mirror / "assets/index-Old1.js", "from an earlier build");
  const std::vector<std::string> args{"--root", root.string(), "--output", (out / "table.cpp").string(), "--stamp",
                                      (out / "table.stamp").string(), "--depfile", (out / "table.d").string(),
                                      "--mirror", mirror.string()};
  const auto first = run_tool(args);
  ASSERT_TRUE(first.status.success()) << first.err;

  const std::string table = read(out / "table.cpp");
  EXPECT_NE(table.find("const EmbeddedAssetTable& embedded_asset_table()"), std::string::npos);
  EXPECT_NE(table.find("\"/assets/tidewellLogo-DbqOh_XS.png\", \"image/png\""), std::string::npos);
  EXPECT_NE(table.find("\"" + openssl_hash(kModeScript) + "\""), std::string::npos);
  EXPECT_EQ(table.find(".DS_Store"), std::string::npos);
  auto pack = pack_folder(root);
  ASSERT_OK(pack);
  // The size in the stamp is checked against a pack made in this process from the same folder.
  EXPECT_EQ(read(out / "table.stamp"), std::to_string(budgeted_bytes(*pack)) + "\n");

  // Every file and every folder is a dependency, so that a file that comes or goes rebuilds.
  const std::string deps = read(out / "table.d");
  // The rule names the stamp and not the table, because the stamp is rewritten on each successful
  // run while an unchanged table keeps its old time.
  EXPECT_TRUE(deps.starts_with((out / "table.stamp").string() + ":")) << deps;
  for (const auto* p : {"index.html", "assets/route-Cd34.js", "fonts", "assets"})
    EXPECT_NE(deps.find((root / p).string()), std::string::npos) << p;
  // A space must arrive escaped, or make would read two names.
  EXPECT_NE(deps.find("with\\ space.txt"), std::string::npos) << deps;

  // The site folder holds exactly the embedded files.
  std::vector<std::string> mirrored;
  for (const auto& e : fs::recursive_directory_iterator(mirror))
    if (e.is_regular_file()) mirrored.push_back("/" + e.path().lexically_relative(mirror).generic_string());
  // The walk has no fixed order; once sorted, the names line up with the pack's keys, which are
  // sorted already.
  std::sort(mirrored.begin(), mirrored.end());
  std::vector<std::string> keys;
  for (const auto& f : pack->files) keys.push_back(f.key);
  EXPECT_EQ(mirrored, keys);
  EXPECT_EQ(read(mirror / "index.html"), entry_page());

  // Nothing changed: the table keeps its time, so the build does not compile it again.
  const auto table_time = fs::last_write_time(out / "table.cpp");
  // Set back by an hour so that a rewrite would show even if both runs fell within the resolution
  // of file times.
  fs::last_write_time(out / "table.cpp", table_time - std::chrono::hours(1));
  const auto second = run_tool(args);
  ASSERT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(fs::last_write_time(out / "table.cpp"), table_time - std::chrono::hours(1));

  // A changed file changes the table.
  write(root / "assets/route-Cd34.js", "export default 2;\n");
  // The source file differs in a single digit and keeps its length, so the table can only change
  // through the compressed bytes it carries.
  const auto third = run_tool(args);
  ASSERT_TRUE(third.status.success()) << third.err;
  EXPECT_NE(read(out / "table.cpp"), table);
}

TEST(AssetPackTool, FailsTheBuildOneBytePastTheBudget) {
  // A file whose stream is exactly `target` bytes: random bytes cost a fixed overhead, found by
  // compressing and correcting the length.
  auto file_compressing_to = [](std::size_t target) {
    // Starts at the target and corrects by the excess: if 275,000 bytes compress to 275,000 + k,
    // the next try is 275,000 - k bytes long. Adding the target before subtracting keeps the
    // unsigned sum from passing below zero.
    std::size_t n = target;
    for (int round = 0; round < 8; ++round) {
      const auto c = brotli_compress(incompressible(n));
      if (!c) break;
      // Made again from the same seed, so these are the very bytes that were measured.
      if (c->size() == target) return incompressible(n);
      n = n + target - c->size();
    }
    ADD_FAILURE() << "no length compresses to " << target;
    return std::string();
  };
  struct Case {
    std::size_t compressed;
    bool passes;
  } cases[] = {{275'000, true}, {275'001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compressed);
    testing::TempDir dir;
    // The only file in the folder, so its compressed size is the whole total that the tool holds
    // against the budget.
    write(dir.path() / "dist/assets/big.bin", file_compressing_to(c.compressed));
    const auto out = dir.path() / "out";
    const auto r = run_tool({"--root", (dir.path() / "dist").string(), "--output", (out / "table.cpp").string(),
                             "--stamp", (out / "table.stamp").string()});
    EXPECT_EQ(r.status.success(), c.passes) << r.err;
    if (c.passes) {
      EXPECT_EQ(read(out / "table.stamp"), "275000\n");
    } else {
      // The tool checks the budget before its first write, so a refusal leaves this one line on
      // stderr and neither table nor stamp behind.
      EXPECT_EQ(r.err,
                "tidewell_asset_pack: the embedded interface assets take 275001 compressed bytes, over the budget "
                "of 275000 bytes (the extension archive not counted)\n");
      EXPECT_FALSE(fs::exists(out / "table.cpp")) << "a table over budget is never written";
      EXPECT_FALSE(fs::exists(out / "table.stamp"));
    }
  }
}

}  // namespace
}  // namespace tw::context::asset_pack
