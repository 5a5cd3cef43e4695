// The built-in configuration as the windows, the policy and the bundle need it.
#include "desktop/context/app_context.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop/context/embedded_assets.hpp"

namespace tw::context {
namespace {

using framework::WindowConfig;

// Windows are compared with the rows by position, so a reordering fails here even when no single
// setting has changed. The capability, the executables and the icon are checked after the loop.
TEST(AppContext, FourHiddenWindowsInOrderWithTheirPagesSizesAndBehaviour) {
  const auto ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Tidewell");
  EXPECT_EQ(ctx.version, "0.1.28");
  EXPECT_EQ(ctx.description, "轻量语音转写工具");
  EXPECT_EQ(ctx.package_name, "tarvik");
  // An empty optional means no limit and has to match an empty one. The hub has a minimum of 960 x
  // 640 and no maximum, while the other three have equal minimum, maximum and size, which pins
  // them to one size.
  struct Row {
    const char* label;
    const char* title;
    double width, height;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable, decorations, transparent, on_top, all_workspaces, focus, focusable, shadow, skip_taskbar;
  } rows[] = {
      {"main", "Tidewell", 280, 86, 280, 86, 280, 86, false, false, true, true, true, false, false, false, false},
      {"hub", "Tidewell", 1200, 800, 960, 640, {}, {}, true, true, false, false, false, true, true, true, false},
      {"toast", "Tidewell 提示", 460, 86, 460, 86, 460, 86, false, false, true, true, true, false, false, false, true},
      {"result", "Tidewell 结果", 520, 320, 520, 320, 520, 320, false, false, true, true, true, true, true, false,
       true},
  };
  // Fatal on a mismatch, since the loop uses the row number to index ctx.windows.
  ASSERT_EQ(ctx.windows.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const WindowConfig& w = ctx.windows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.title, r.title);
    // The windows share one page and differ in the query, which carries the label:
    // "index.html?mode=toast" for the toast.
    EXPECT_EQ(w.url, std::string("index.html?mode=") + r.label);
    EXPECT_EQ(w.width, r.width);
    EXPECT_EQ(w.height, r.height);
    EXPECT_EQ(w.min_width, r.min_width);
    EXPECT_EQ(w.min_height, r.min_height);
    EXPECT_EQ(w.max_width, r.max_width);
    EXPECT_EQ(w.max_height, r.max_height);
    EXPECT_FALSE(w.visible) << "every window starts hidden";
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.transparent, r.transparent);
    EXPECT_EQ(w.always_on_top, r.on_top);
    EXPECT_EQ(w.visible_on_all_workspaces, r.all_workspaces);
    EXPECT_EQ(w.focus, r.focus);
    EXPECT_EQ(w.focusable, r.focusable);
    EXPECT_EQ(w.shadow, r.shadow);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_TRUE(w.file_drop);
    // True for the hub alone, the one window with an overlay title bar, so the position of the
    // window buttons is checked only there.
    const bool overlay = std::string_view(r.label) == "hub";
    EXPECT_EQ(w.title_bar, overlay ? framework::TitleBarStyle::overlay : framework::TitleBarStyle::standard);
    if (overlay) {
      EXPECT_EQ(w.window_buttons_position.x, 16);
      EXPECT_EQ(w.window_buttons_position.y, 16);
    }
  }
  ASSERT_EQ(ctx.capabilities.size(), 1u);
  EXPECT_EQ(ctx.capabilities[0].windows, (std::vector<std::string>{"main", "hub", "toast", "result"}));
  EXPECT_EQ(ctx.bundle_executables,
            (std::vector<std::string>{"binaries/tidewell-process-tap", "binaries/tidewell-ai-sidecar"}));
  // 32 x 32 pixels of 4 bytes each make 4096 bytes.
  EXPECT_EQ(ctx.default_window_icon_rgba.size(), 4096u);
}

TEST(AppContext, PolicyKeepsEveryOutsideOriginAwayAndAdmitsTheInlineScriptsByHash) {
  // Compared as one whole string, so the order and spacing of the directives count as well.
  // Without hashes, "script-src" admits 'self' alone.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
            "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' data: blob:; "
            "worker-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:18080 ws://127.0.0.1:1420");
  // The sample contains '+', '/' and '=', which base64 uses and which must come through unescaped.
  // The semicolons in the expected text show that the hash stays inside "script-src".
  const auto with_hash = content_security_policy({"abc+/="});
  EXPECT_NE(with_hash.find("; script-src 'self' 'sha256-abc+/='; "), std::string::npos) << with_hash;
}

// The inline scripts of an HTML page, found here by a pattern of our own rather than the packer's
// scanner (comments are dropped first).
std::vector<std::string> inline_scripts_of(std::string html) {
  // [\s\S] is needed because '.' does not match line breaks in this regex grammar. The lazy
  // quantifier stops at the first "-->", so two comments do not swallow the markup between them.
  html = std::regex_replace(html, std::regex("<!--[\\s\\S]*?-->"), "");
  std::vector<std::string> out;
  // Group 1 holds the attributes and group 2 the text. The pattern expects no '>' inside an
  // attribute value.
  const std::regex script("<script\\b([^>]*)>([\\s\\S]*?)</script", std::regex::icase);
  // The iterator refers to `html` and `script` without owning them, so both must outlive the loop.
  // An attribute counts as a source only when "src" starts the list or follows white space, which
  // keeps "data-src" out.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it)
    if (!std::regex_search((*it)[1].str(), std::regex("(^|\\s)src\\s*=", std::regex::icase)))
      out.push_back((*it)[2].str());
  return out;
}

// Goes to OpenSSL directly instead of through the packer's script_hash, so the two results can be
// held against each other. A SHA-256 digest of 32 bytes becomes 44 characters, and the returned
// count leaves out the closing NUL.
std::string openssl_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[128];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

TEST(AppContext, CarriesTheBuildOutputItEmbedsWithTypesAndThePoliciesHashes) {
  const std::filesystem::path root = TIDEWELL_EMBEDDED_ASSET_DIR;
  const auto ctx = build_app_context();
  std::map<std::string, std::string> on_disk;
  std::vector<std::string> hashes;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().filename() == ".DS_Store") continue;
    std::ifstream in(e.path(), std::ios::binary);
    // These keys have no leading slash, as in ctx.assets, whereas the page keys of the embedded
    // table do: "index.html" here is "/index.html" there.
    on_disk[e.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_TRUE(on_disk.contains("index.html")) << root;
  // The browser extension's archive rides in the same table, under the address the site serves.
  if (const std::string archive = TIDEWELL_EXTENSION_ARCHIVE_FILE; !archive.empty()) {
    std::ifstream in(archive, std::ios::binary);
    ASSERT_TRUE(in) << archive;
    // Assigning replaces a copy the folder may already hold, just as the packer lets the archive
    // take that key.
    on_disk["downloads/quorlink-extension.zip"] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Equal counts, together with the lookup of each path below, mean that both sides hold the same
  // set of files.
  ASSERT_EQ(ctx.assets.size(), on_disk.size());
  const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".zip", "application/zip"}};
  for (const auto& [path, bytes] : on_disk) {
    SCOPED_TRACE(path);
    const auto it = ctx.assets.find(path);
    ASSERT_NE(it, ctx.assets.end());
    EXPECT_EQ(it->second.bytes, bytes);
    // Only the six listed extensions have their type checked; a file with another one is compared
    // by its bytes alone.
    for (const auto& [extension, type] : types) {
      if (path.ends_with(extension)) {
        EXPECT_EQ(it->second.mime_type, type);
      }
    }
    if (path.ends_with(".html")) {
      for (const auto& script : inline_scripts_of(bytes)) hashes.push_back(openssl_hash(script));
    }
  }
  // The table carries each hash once, while these were gathered script by script with repeats.
  // Both sides are sorted because the order of the walk differs from the table's.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const auto& table = embedded_asset_table();
  std::vector<std::string> carried(table.script_hashes.begin(), table.script_hashes.end());
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, hashes);
  // The policy text depends on the order of the hashes, so this copy is left unsorted.
  std::vector<std::string> in_order(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(ctx.content_security_policy, content_security_policy(in_order));
  const auto entry = std::find_if(table.pages.begin(), table.pages.end(),
                                  [](const EmbeddedPage& p) { return p.key == "/index.html"; });
  ASSERT_NE(entry, table.pages.end());
  EXPECT_EQ(entry->script_hashes.size(), inline_scripts_of(on_disk["index.html"]).size());
}

}  // namespace
}  // namespace tw::context
