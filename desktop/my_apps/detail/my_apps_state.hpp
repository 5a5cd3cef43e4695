#pragma once
// The hosted apps while the application runs: one site server per local app, each app's runtime
// status, and the operations the private RPC forwards. "my-apps.json" is the only record of which
// apps exist; everything here lives in memory and is rebuilt at start-up.
//
// Lock order: the document's file lock (held by create, update, delete, restart and open from
// their load to their save, so changes never overwrite each other) comes before the state mutex,
// which guards only the maps and is never held across a start, stop, wait or file work.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/my_apps/detail/my_app_records.hpp"
#include "desktop/my_apps/detail/site_archive.hpp"
#include "desktop/my_apps/detail/static_site_server.hpp"

namespace tw::my_apps {

inline constexpr std::string_view kStateLockPoisoned = "我的应用运行状态锁已损坏";

// What the apps need of the tunnel client. Each member left empty behaves as "no tunnel": nothing
// starts, nothing is published, and every subdomain counts as available.
struct MyAppTunnelControl {
  // Starts (or keeps) the client for the record's public subdomain toward the local port; true
  // when a client now serves that subdomain.
  std::function<Result<bool>(const framework::AppHandle&, const MyAppRecord&, std::uint16_t port)> start;
  std::function<Status(const framework::AppHandle&, const std::string& app_id)> stop;
  // The availability trial of a subdomain before it is saved.
  std::function<Status(const framework::AppHandle&, const std::string& subdomain)> ensure_available;
  // "https://" + subdomain + "." + the tunnel base domain.
  std::function<std::string(const std::string& subdomain)> public_url;
};

struct MyAppsSettings {
  ExtractionLimits extraction{};
  FileServerLimits file_server{};
  std::uint16_t first_port = 18100;
  std::uint16_t last_port = 28999;
  // The product's own ports (the sidecar's main and relay ports, the built-in web site, the Codex
  // application's debugging port): an app never takes one, or it would shut the product out.
  std::vector<std::uint16_t> reserved_ports{18080, 18081, 1421, 9333};
};

// The refusal of a reserved port, naming it.
std::string reserved_port_message(std::uint16_t port);

struct ManagedSiteServer {
  std::shared_ptr<SiteServer> server;
  std::uint16_t port = 0;
};

struct MyAppsRuntimeState {
  std::map<std::string, ManagedSiteServer> site_servers;
  StatusMap statuses;
};

class RuntimeMyApps {
 public:
  RuntimeMyApps() = default;
  explicit RuntimeMyApps(MyAppsSettings settings, MyAppTunnelControl tunnel = {});

  // Starts every local app of the document; a single app's failure becomes its status.
  Status initialize(const framework::AppHandle& app);
  // Stops every app, going on past one that fails; the first failure is returned.
  Status shutdown(const framework::AppHandle& app);

  Result<std::vector<MyAppResponse>> list(const framework::AppHandle& app);
  Result<AllocateMyAppPortResponse> allocate_port(const framework::AppHandle& app);
  Result<MyAppResponse> create(const framework::AppHandle& app, CreateMyAppParams params);
  Result<MyAppResponse> update(const framework::AppHandle& app, UpdateMyAppParams params);
  Result<MyAppOperationResponse> remove(const framework::AppHandle& app, const std::string& app_id);
  Result<MyAppResponse> restart(const framework::AppHandle& app, const std::string& app_id);
  Result<MyAppOperationResponse> open(const framework::AppHandle& app, const OpenMyAppParams& params);

  Status start_local_app(const framework::AppHandle& app, const MyAppRecord& record);
  Status stop(const framework::AppHandle& app, const std::string& app_id);
  Status set_status(const std::string& app_id, MyAppServiceStatus status, std::string message);

  // For tests and diagnostics: the port of the app's running server.
  std::optional<std::uint16_t> running_port(const std::string& app_id);

  Guarded<MyAppsRuntimeState> state;

 private:
  Result<MyAppResponse> response_for(const MyAppRecord& record);
  Status start_or_record_failure(const framework::AppHandle& app, const MyAppRecord& record);
  std::string public_url(const std::string& subdomain) const;

  MyAppsSettings settings_{};
  MyAppTunnelControl tunnel_{};
};

}  // namespace tw::my_apps
