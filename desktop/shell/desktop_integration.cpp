#include "desktop/shell/desktop_integration.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tw::shell {

namespace fs = std::filesystem;

DesktopIntegrationSettings desktop_integration_from(const Environment& env, std::string_view identifier,
                                                    std::string_view product_name) {
  // Folders named relative to whatever the working folder happens to be are no folders at all;
  // the XDG base directory rules say so for XDG_CONFIG_HOME.
  std::optional<fs::path> home;
  if (auto h = env.non_empty("HOME"); h && h->starts_with('/')) home = fs::path(std::string(*h));
  std::optional<fs::path> config_home;
  if (auto c = env.non_empty("XDG_CONFIG_HOME"); c && c->starts_with('/')) {
    config_home = fs::path(std::string(*c));
  } else if (home) {
    config_home = *home / ".config";
  }

  DesktopIntegrationSettings out;
  if (config_home) out.login.autostart_dir = *config_home / "autostart";
  out.login.label = std::string(identifier) + ".login";
  out.login.display_name = std::string(product_name);
  out.login.current_executable = running_executable;
  out.downloads = {config_home, home};
  return out;
}

const DesktopIntegrationSettings& desktop_integration_or_none(
    const std::shared_ptr<const DesktopIntegrationSettings>& settings) {
  static const DesktopIntegrationSettings none;
  return settings ? *settings : none;
}

}  // namespace tw::shell
