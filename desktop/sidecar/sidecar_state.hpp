#pragma once
// The public API host's state objects. The sidecar process itself is started and watched by the
// public API host; until that lands the state holds no process and stopping succeeds at once.

#include <optional>
#include <string>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::sidecar {

struct RuntimePublicApiToken {
  Guarded<std::string> token;
};

struct AccessTokenApprovalRequest {
  std::string request_id;
  std::string name;
  std::string expires_at;
};
struct RuntimeAccessTokenApproval {
  Guarded<std::optional<AccessTokenApprovalRequest>> pending;
};

struct SidecarProcessState {
  bool running = false;
};
struct RuntimeSidecar {
  Guarded<std::optional<SidecarProcessState>> process;
  Status shutdown();
};

// The body of the sidecar-starter thread.
void start_sidecar_in_background(const framework::AppHandle& app);

}  // namespace tw::sidecar
