#pragma once
// Window presentation and the tray.

#include <string>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::shell {

// Shows, focuses and raises a window, with always-on-top as asked.
Status present_window(const framework::AppHandle& app, const std::string& label, bool always_on_top);

// The tray icon with its menu; "quit" asks the application to exit with code 0.
Status configure_tray(const framework::AppHandle& app);
void on_tray_menu_event(const framework::AppHandle& app, const std::string& id);

}  // namespace tw::shell
