/*
 * Opens the settings view first, then sends the version text through the notice callback, which
 * may be empty and is then skipped.
 */
#include "desktop/shell/update_status.hpp"

namespace tw::shell {

std::string update_status_message(std::string_view version) {
  return "当前版本为 " + std::string(version) + "，暂无在线更新通道。";
}

void show_update_status(const framework::AppHandle& app, const WindowServices& services, const HubNotice& notice) {
  present_hub_view(app, services, "settings");
  if (notice) notice(app, update_status_message(app.context().version), "idle");
}

}  // namespace tw::shell
