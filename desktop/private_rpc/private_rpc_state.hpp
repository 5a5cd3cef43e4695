#pragma once
// The private RPC server's state object; the server itself comes with the public API host.

#include <optional>
#include <string>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::private_rpc {

struct PrivateRpcServer {
  std::string socket_path;
};

struct RuntimePrivateRpc {
  Guarded<std::optional<PrivateRpcServer>> server;
  Status start(const framework::AppHandle& app);
  Status shutdown();
};

}  // namespace tw::private_rpc
