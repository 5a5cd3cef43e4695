#include "desktop/context/app_context.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "desktop/context/embedded_assets.hpp"

namespace tw::context {

namespace {

using framework::WindowConfig;

// The windows the shell places and shows itself: fixed size, no frame, see-through, above the
// others, on every workspace.
WindowConfig floating_window(std::string label, std::string title, double width, double height) {
  WindowConfig w;
  w.label = label;
  w.title = std::move(title);
  w.url = "index.html?mode=" + label;
  w.width = width;
  w.height = height;
  w.min_width = w.max_width = width;
  w.min_height = w.max_height = height;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.visible_on_all_workspaces = true;
  w.resizable = false;
  w.shadow = false;
  return w;
}

}  // namespace

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string script_src = "'self'";
  for (const auto& hash : script_hashes) script_src += " 'sha256-" + hash + "'";
  const std::pair<const char*, std::string> directives[] = {
      {"default-src", "'self'"},
      {"base-uri", "'none'"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"frame-ancestors", "'none'"},
      {"form-action", "'none'"},
      {"script-src", script_src},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' asset: http://asset.localhost data: blob:"},
      {"media-src", "'self' data: blob:"},
      {"worker-src", "'self' blob:"},
      {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:18080 ws://127.0.0.1:1420"},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    policy += ' ';
    policy += sources;
  }
  return policy;
}

std::string default_window_icon_rgba() {
  // A filled disc in the product's blue with a soft edge, on transparency.
  constexpr int kSide = 32;
  std::string pixels(static_cast<std::size_t>(kSide * kSide * 4), '\0');
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double dx = x + 0.5 - kSide / 2.0;
      const double dy = y + 0.5 - kSide / 2.0;
      const double coverage = std::clamp(14.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      auto* p = &pixels[static_cast<std::size_t>((y * kSide + x) * 4)];
      p[0] = static_cast<char>(0x1f);
      p[1] = static_cast<char>(0x6f);
      p[2] = static_cast<char>(0xd6);
      p[3] = static_cast<char>(static_cast<unsigned char>(std::lround(coverage * 255)));
    }
  }
  return pixels;
}

framework::AppContext build_app_context() {
  framework::AppContext ctx;
  ctx.product_name = kProductName;
  ctx.identifier = kIdentifier;
  ctx.version = kVersion;
  ctx.description = kDescription;
  ctx.package_name = kPackageName;
  ctx.authors = {kAuthor};

  WindowConfig main = floating_window("main", "Tidewell", 280, 86);
  main.focus = false;
  main.focusable = false;

  WindowConfig hub;
  hub.label = "hub";
  hub.title = "Tidewell";
  hub.url = "index.html?mode=hub";
  hub.width = 1200;
  hub.height = 800;
  hub.min_width = 960;
  hub.min_height = 640;
  hub.visible = false;
  hub.title_bar = framework::TitleBarStyle::overlay;
  hub.window_buttons_position = {16, 16};

  WindowConfig toast = floating_window("toast", "Tidewell 提示", 460, 86);
  toast.focus = false;
  toast.focusable = false;
  toast.skip_taskbar = true;

  WindowConfig result = floating_window("result", "Tidewell 结果", 520, 320);
  result.skip_taskbar = true;

  ctx.windows = {main, hub, toast, result};
  // Decompressed here, once: every window loads the entry page and the main chunk as soon as it
  // is created, so nearly all of the table is needed at start-up anyway, and the framework then
  // answers each request from memory without a decoder on the page-loading path.
  const EmbeddedAssetTable& table = embedded_asset_table();
  auto assets = unpack(table);
  // The table is fixed at build time; a stream that does not decode is a broken build.
  if (!assets) throw std::runtime_error(assets.error().text);
  ctx.assets = std::move(*assets);
  ctx.content_security_policy =
      content_security_policy(std::vector<std::string>(table.script_hashes.begin(), table.script_hashes.end()));
  ctx.capabilities = {framework::Capability{
      .identifier = "default",
      .windows = {"main", "hub", "toast", "result"},
      .permissions = {"core:default", "opener:default", "core:window:allow-start-dragging"},
  }};
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.bundle_executables = {"binaries/tidewell-process-tap", "binaries/tidewell-ai-sidecar"};
  ctx.default_window_icon_rgba = default_window_icon_rgba();
  return ctx;
}

}  // namespace tw::context
