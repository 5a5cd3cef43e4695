#pragma once
// The built-in web site: the interface's build output served on port 1421 of every interface by
// the same file server as the hosted apps, with the built-in site's own rules.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/my_apps/my_apps.hpp"

namespace tw::web_server {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kWebServerPort = 1421;

// Where the build output may be, as start-up found it: the value of "TARVIK_WEB_ROOT" and the
// application's resource folder. The working directory is not a place: whatever folder the
// application was started from would become the internal origin's site.
struct WebServerSettings {
  std::optional<fs::path> web_root_override;
  std::optional<fs::path> resource_dir;
  std::uint16_t port = kWebServerPort;
  my_apps::FileServerLimits limits{};
};

// The product's places: "TARVIK_WEB_ROOT" when it is valid UTF-8 and the executable's folder as
// the resource folder.
WebServerSettings product_web_server_settings(const Environment& env);

// The candidate folders in the order they are tried.
std::vector<fs::path> candidate_site_folders(const WebServerSettings& settings);

struct ManagedWebServer {
  std::unique_ptr<my_apps::SiteServer> server;
  fs::path folder;
};

class RuntimeWebServer {
 public:
  RuntimeWebServer() = default;
  explicit RuntimeWebServer(WebServerSettings settings) : settings_(std::move(settings)) {}

  // The site's local address "http://127.0.0.1:1421".
  Result<std::string> start(const framework::AppHandle& app);
  Result<std::string> start(const framework::AppHandle& app, const WebServerSettings& settings);
  Status shutdown();

  Guarded<std::optional<ManagedWebServer>> server;

 private:
  WebServerSettings settings_{};
};

}  // namespace tw::web_server
