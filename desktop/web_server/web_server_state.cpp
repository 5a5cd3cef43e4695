/*
 * Finds the folder that holds the built interface and runs a my_apps::SiteServer over it. The
 * settings yield an ordered list of candidate folders, and start takes the first one with a
 * regular index.html. The running server is kept with its folder in one guarded optional, which is
 * also the record of whether the site is up: a filled one refuses a second start, and shutdown
 * empties it so that start works again.
 */
#include "desktop/web_server/web_server_state.hpp"

#include <system_error>

#include "common/text.hpp"

namespace tw::web_server {

namespace {
constexpr std::string_view kLockPoisoned = "内置 Web 网站状态锁已损坏";
}  // namespace

WebServerSettings product_web_server_settings(const Environment& env) {
  WebServerSettings s;
  if (auto root = env.non_empty("TARVIK_WEB_ROOT"); root && text::is_valid_utf8(*root)) {
    s.web_root_override = fs::path(std::string(*root));
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.resource_dir = exe.parent_path();
  return s;
}

std::vector<fs::path> candidate_site_folders(const WebServerSettings& settings) {
  std::vector<fs::path> out;
  if (settings.web_root_override) out.push_back(*settings.web_root_override);
  if (settings.resource_dir) {
    out.push_back(*settings.resource_dir / "dist");
    out.push_back(*settings.resource_dir / "_up_" / "dist");
  }
  return out;
}

Result<std::string> RuntimeWebServer::start(const framework::AppHandle& app) { return start(app, settings_); }

Result<std::string> RuntimeWebServer::start(const framework::AppHandle&, const WebServerSettings& settings) {
  // Held until the server is stored, so two concurrent starts cannot both find the slot empty.
  auto lock = server.lock();
  if (!lock) return fail(kLockPoisoned);
  if ((*lock)->has_value()) return fail("内置 Web 网站已启动，禁止重复启动");

  std::optional<fs::path> chosen;
  for (const auto& candidate : candidate_site_folders(settings)) {
    std::error_code ec;
    if (fs::is_regular_file(candidate / "index.html", ec)) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return fail("未找到内置 Web 网站资源目录，请先执行 npm run build");
  std::error_code ec;
  const fs::path folder = fs::canonical(*chosen, ec);
  if (ec) return fail("解析内置 Web 网站资源目录失败：" + ec.message());

  my_apps::SiteServerOptions options;
  options.flavor = my_apps::SiteFlavor::built_in;
  options.folder = folder;
  options.port = settings.port;
  options.thread_name = "tidewell-web-server";
  options.limits = settings.limits;
  auto started = my_apps::SiteServer::start(std::move(options));
  if (!started) {
    const Error& e = started.error();
    if (e.has_code(my_apps::kListenConfigFailed)) return fail("设置内置 Web 网站非阻塞监听失败：" + e.text);
    if (e.has_code(my_apps::kThreadFailed)) return fail("创建内置 Web 网站线程失败：" + e.text);
    return fail("启动内置 Web 网站失败：" + e.text);
  }
  // Read from the running server, not from the settings, since a requested port of 0 lets the
  // system choose; it must also come before the pointer is moved away.
  const std::uint16_t port = (*started)->port();
  **lock = ManagedWebServer{std::move(*started), folder};
  return "http://127.0.0.1:" + std::to_string(port);
}

Status RuntimeWebServer::shutdown() {
  std::optional<ManagedWebServer> taken;
  {
    auto lock = server.lock();
    if (!lock) return fail(kLockPoisoned);
    // Moving from a filled optional leaves it filled, so without the reset below the next start
    // would be refused as already running. The stop itself comes after the lock is released, so
    // other callers do not wait for it.
    taken = std::move(**lock);
    (*lock)->reset();
  }
  if (!taken) return {};
  if (auto r = taken->server->stop(); !r) return fail("内置 Web 网站线程异常退出");
  return {};
}

}  // namespace tw::web_server
