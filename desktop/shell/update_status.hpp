#pragma once
// The tray's update item: there is no update channel, so it shows the settings view with a notice
// of the version that runs.

#include <functional>
#include <string>
#include <string_view>

#include "desktop/framework/framework.hpp"
#include "desktop/shell/windows.hpp"

namespace tw::shell {

// Posts a notice {message, state} to `hub`, from a short thread of its own.
using HubNotice = std::function<void(const framework::AppHandle&, const std::string& message, std::string_view state)>;

std::string update_status_message(std::string_view version);
void show_update_status(const framework::AppHandle& app, const WindowServices& services, const HubNotice& notice);

}  // namespace tw::shell
