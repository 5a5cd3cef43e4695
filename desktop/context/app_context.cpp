#include "desktop/context/app_context.hpp"

namespace tw::context {

framework::AppContext build_app_context() {
  framework::AppContext ctx;
  ctx.product_name = kProductName;
  ctx.identifier = kIdentifier;
  ctx.version = kVersion;
  auto window = [](std::string label, std::string title, double w, double h, bool visible) {
    framework::WindowConfig c;
    c.label = label;
    c.title = std::move(title);
    c.url = "index.html?mode=" + label;
    c.width = w;
    c.height = h;
    c.visible = visible;
    return c;
  };
  auto main = window("main", "Tidewell", 360, 72, true);
  main.decorations = false;
  main.transparent = true;
  main.always_on_top = true;
  main.resizable = false;
  main.skip_taskbar = true;
  auto toast = window("toast", "Tidewell", 360, 96, false);
  toast.decorations = false;
  toast.transparent = true;
  toast.always_on_top = true;
  toast.skip_taskbar = true;
  auto result = window("result", "Tidewell", 420, 280, false);
  result.always_on_top = true;
  ctx.windows = {main, window("hub", "Tidewell", 1100, 760, false), toast, result};
  ctx.content_security_policy =
      "default-src 'self' tidewell: ; connect-src 'self' http://127.0.0.1:18080 http://localhost:18080 tidewell: ; "
      "img-src 'self' data: blob: tidewell: http://127.0.0.1:18080 ; style-src 'self' 'unsafe-inline' ; script-src 'self'";
  return ctx;
}

}  // namespace tw::context
