#pragma once
// The public API tunnel: one tunnel client that publishes the sidecar's relay port under a
// subdomain of the tunnel base domain, its switch and subdomain in "tidewell.settings.v1", and the
// two commands the interface drives it with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/frp_tunnel/frp_tunnel.hpp"

namespace tw::public_api_tunnel {

inline constexpr std::string_view kTunnelName = "public-api";
inline constexpr std::string_view kLockPoisoned = "公共 HTTP 外网访问状态锁已损坏";
inline constexpr std::string_view kSubdomainGenerationFailed = "HTTP API 公网域名生成失败，请重试。";
inline constexpr std::string_view kNotConnected = "HTTP API 公网访问客户端未能在限定时间内连通公网访问服务。";
inline constexpr std::string_view kNoRelayPort = "HTTP API 公网访问不可用：本机 AI 服务未开放公网中转端口。";

struct PublicApiTunnelSettings {
  bool enabled = false;
  std::optional<std::string> subdomain;
};

struct PublicApiTunnelStatus {
  bool enabled = false;
  std::optional<std::string> subdomain;
  std::optional<std::string> public_url;
  bool running = false;
  // {enabled, subdomain, publicUrl, running} in that order.
  OrderedJson to_json() const;
};

// Built at start-up. The tunnel relays to the sidecar's relay port, where every request counts as
// public; without one there is nothing the tunnel may point at.
struct PublicApiTunnelConfig {
  frp_tunnel::FrpSettings frp;
  std::optional<std::uint16_t> relay_port = 18081;
  const Clock* clock = &system_clock();
};

struct ManagedPublicApiFrpcClient {
  std::string subdomain;
  std::unique_ptr<frp_tunnel::FrpcClient> client;
};

class RuntimePublicApiTunnel {
 public:
  RuntimePublicApiTunnel();
  explicit RuntimePublicApiTunnel(PublicApiTunnelConfig config);

  Result<PublicApiTunnelStatus> start(const framework::AppHandle& app, const std::string& subdomain);
  Status stop();
  Result<PublicApiTunnelStatus> status(bool enabled, const std::optional<std::string>& subdomain);
  const PublicApiTunnelConfig& config() const { return config_; }

  // Held only to look at, take out or store the client; never across a start or a wait.
  Guarded<std::optional<ManagedPublicApiFrpcClient>> client;

 private:
  PublicApiTunnelStatus status_from_subdomain(const std::string& subdomain) const;
  PublicApiTunnelConfig config_;
};

Result<std::string> validate_public_api_subdomain(std::string_view text);
// Six characters of a-z and 0-9; nothing only when the system's random source fails.
std::optional<std::string> generate_public_api_subdomain();

Result<PublicApiTunnelSettings> read_public_api_tunnel_settings(const framework::AppHandle& app);
Status write_public_api_tunnel_settings(const framework::AppHandle& app, bool enabled,
                                        const std::optional<std::string>& subdomain);

// The output log's text followed by the error log's; a log that cannot be read adds nothing.
std::string read_public_api_frpc_output(const std::filesystem::path& out_log, const std::filesystem::path& err_log);
bool is_frpc_public_subdomain_conflict_output(std::string_view output);

// Commands (window `hub` only).
Result<PublicApiTunnelStatus> get_public_api_tunnel_status(const framework::AppHandle& app, std::string_view window);
Result<PublicApiTunnelStatus> set_public_api_tunnel_enabled(const framework::AppHandle& app, std::string_view window,
                                                            bool enabled);

}  // namespace tw::public_api_tunnel
