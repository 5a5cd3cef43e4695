#pragma once
// Where the shell meets the user's session: the autostart folder and the download folder, derived
// once at start-up from the environment.

#include <memory>
#include <string_view>

#include "common/environment.hpp"
#include "desktop/shell/extension_download.hpp"
#include "desktop/shell/launch_at_login.hpp"

namespace tw::shell {

struct DesktopIntegrationSettings {
  LoginLaunchSettings login;
  DownloadFolderSettings downloads;
};

// `identifier` and `product_name` are the application's own (its built-in configuration).
DesktopIntegrationSettings desktop_integration_from(const Environment& env, std::string_view identifier,
                                                    std::string_view product_name);

// The settings held, or ones that name no folder (services built without them).
const DesktopIntegrationSettings& desktop_integration_or_none(
    const std::shared_ptr<const DesktopIntegrationSettings>& settings);

}  // namespace tw::shell
