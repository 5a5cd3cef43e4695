// The built-in configuration as the windows, the policy and the bundle need it.
#include "desktop/context/app_context.hpp"

#include <gtest/gtest.h>

namespace tw::context {
namespace {

using framework::WindowConfig;

TEST(AppContext, FourHiddenWindowsInOrderWithTheirPagesSizesAndBehaviour) {
  const auto ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Tidewell");
  EXPECT_EQ(ctx.version, "0.1.28");
  EXPECT_EQ(ctx.description, "轻量语音转写工具");
  EXPECT_EQ(ctx.package_name, "tarvik");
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
  ASSERT_EQ(ctx.windows.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const WindowConfig& w = ctx.windows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.title, r.title);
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
    EXPECT_EQ(w.title_bar, std::string_view(r.label) == "hub" ? framework::TitleBarStyle::overlay
                                                              : framework::TitleBarStyle::standard);
  }
  ASSERT_EQ(ctx.capabilities.size(), 1u);
  EXPECT_EQ(ctx.capabilities[0].windows, (std::vector<std::string>{"main", "hub", "toast", "result"}));
  EXPECT_EQ(ctx.bundle_executables,
            (std::vector<std::string>{"binaries/tidewell-process-tap", "binaries/tidewell-ai-sidecar"}));
  EXPECT_EQ(ctx.default_window_icon_rgba.size(), 4096u);
}

TEST(AppContext, PolicyKeepsEveryOutsideOriginAwayAndAdmitsTheInlineScriptsByHash) {
  EXPECT_EQ(build_app_context().content_security_policy,
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
            "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' data: blob:; "
            "worker-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:18080 ws://127.0.0.1:1420");
  const auto with_hash = content_security_policy({"abc+/="});
  EXPECT_NE(with_hash.find("; script-src 'self' 'sha256-abc+/='; "), std::string::npos) << with_hash;
}

}  // namespace
}  // namespace tw::context
