#pragma once
// The hosted apps' state object. Only the object and its lock exist so far: no site server, tunnel
// client or stored app is kept yet, so initialising and shutting down succeed without doing anything.

#include <map>
#include <string>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::my_apps {

struct MyAppsRuntimeMaps {
  std::map<std::string, std::string> site_servers;
  std::map<std::string, std::string> tunnel_clients;
  std::map<std::string, std::string> statuses;
};

struct RuntimeMyApps {
  Guarded<MyAppsRuntimeMaps> maps;
  Status initialize(const framework::AppHandle& app);
  Status shutdown();
};

}  // namespace tw::my_apps
