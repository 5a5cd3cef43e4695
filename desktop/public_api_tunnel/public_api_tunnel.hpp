#pragma once
// The public API tunnel's settings in the local config document, which are read for real, and its
// state object, which holds no tunnel client yet: starting and stopping succeed without one.

#include <optional>
#include <string>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::public_api_tunnel {

struct PublicApiTunnelSettings {
  bool enabled = false;
  std::optional<std::string> subdomain;
};

struct PublicApiTunnelStatus {
  bool enabled = false;
  std::string subdomain;
  std::string public_url;
  bool running = false;
};

struct RunningTunnel {
  std::string subdomain;
};

struct RuntimePublicApiTunnel {
  Guarded<std::optional<RunningTunnel>> client;
  Result<PublicApiTunnelStatus> start(const framework::AppHandle& app, const std::string& subdomain);
  Status stop();
};

// `enabled` only when publicApiExternalAccessEnabled is the JSON value true; the subdomain only
// when publicApiSubdomain is a valid one.
Result<PublicApiTunnelSettings> read_public_api_tunnel_settings(const framework::AppHandle& app);
bool is_valid_public_subdomain(const std::string& subdomain);

}  // namespace tw::public_api_tunnel
