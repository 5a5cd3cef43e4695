#include "desktop/shell/windows.hpp"

namespace tw::shell {

Status present_window(const framework::AppHandle& app, const std::string& label, bool always_on_top) {
  auto& b = app.backend();
  if (!b.has_window(label)) return fail("窗口不存在：" + label);
  if (auto r = b.set_always_on_top(label, always_on_top); !r) return r;
  if (auto r = b.show_window(label); !r) return r;
  return b.focus_window(label);
}

Status configure_tray(const framework::AppHandle& app) {
  framework::TrayConfig tray;
  tray.id = "tidewell-tray";
  tray.tooltip = "Tidewell";
  tray.menu = {
      framework::MenuItem{"open_hub", "打开 Tidewell", true, false, {}},
      framework::MenuItem{"separator", "", true, true, {}},
      framework::MenuItem{"quit", "退出", true, false, {}},
  };
  if (auto r = app.backend().set_tray(tray); !r) return fail("创建托盘失败：" + r.error().text);
  return {};
}

void on_tray_menu_event(const framework::AppHandle& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "open_hub") {
    (void)present_window(app, "hub", false);
  }
}

}  // namespace tw::shell
