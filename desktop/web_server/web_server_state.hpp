#pragma once
// The built-in web site's state object. The site server is not built yet: starting reports success
// without listening, and shutting down only clears the empty state.

#include <optional>
#include <string>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::web_server {

struct RunningWebServer {
  std::string local_url;
};

struct RuntimeWebServer {
  Guarded<std::optional<RunningWebServer>> server;
  Result<std::string> start(const framework::AppHandle& app);
  Status shutdown();
};

}  // namespace tw::web_server
