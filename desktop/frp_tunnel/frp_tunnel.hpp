#pragma once
// The tunnel client: finding or installing `frpc`, one TOML configuration per tunnel, the public
// subdomain of a hosted app with its availability trial, and one running client that counts as
// connected only once it has said so.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/environment.hpp"
#include "common/lock.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/platform.hpp"

namespace tw::frp_tunnel {

namespace fs = std::filesystem;

// The release this desktop installs; its folder and archive carry this name.
inline constexpr std::string_view kFrpcRelease = "frp_0.61.0_linux_amd64";
inline constexpr std::uint16_t kTunnelServerPort = 7000;
inline constexpr std::string_view kProxyNamePrefix = "tidewell-";
inline constexpr std::string_view kConnectedMarker = "start proxy success";

inline constexpr std::string_view kFrpcMissing = "本机缺少公网访问客户端 frpc。";
inline constexpr std::string_view kDownloadFailed = "下载公网访问客户端失败，请检查网络或手动配置 TARVIK_FRPC_PATH。";
inline constexpr std::string_view kUnpackFailed = "解压公网访问客户端失败，请手动配置 TARVIK_FRPC_PATH。";
inline constexpr std::string_view kInstalledWithoutFrpc = "公网访问客户端安装后缺少 frpc 可执行文件。";
inline constexpr std::string_view kAppTunnelNotConnected = "公网访问客户端未能在限定时间内连通公网访问服务。";
inline constexpr std::string_view kSubdomainTakenByOtherApp = "该公网二级域名已被其它我的应用占用。";

// The tunnel deployment and where the client comes from. Built once at start-up.
struct FrpSettings {
  std::string server_addr;
  std::string auth_token;
  std::string base_domain;
  // Only an https location is fetched, and only when a SHA-256 digest (hex) is configured.
  std::string archive_url;
  std::string archive_sha256;
  // TARVIK_FRPC_PATH as the environment gave it.
  std::optional<std::string> frpc_path_override;
  std::optional<fs::path> resource_dir;
  // The search path's entries, in order.
  std::vector<std::string> search_path;

  std::string curl_program = "/usr/bin/curl";
  std::string tar_program = "/usr/bin/tar";
  // Placed before the location, for example {"--cacert", path} to trust a private server.
  std::vector<std::string> curl_extra_args;
  std::chrono::milliseconds download_time_limit{20000};
  std::chrono::milliseconds unpack_time_limit{60000};
  std::size_t max_archive_bytes = 256u * 1024u * 1024u;
  std::shared_ptr<platform::ProgramRunner> programs;

  // How long a client may take to report its proxy as started, and how long a trial run lasts.
  std::chrono::milliseconds connect_wait{10000};
  std::chrono::milliseconds trial_wait{900};
  std::chrono::milliseconds poll_interval{25};
};

// TARVIK_FRP_SERVER_ADDR, TARVIK_FRP_AUTH_TOKEN, TARVIK_FRP_BASE_DOMAIN, TARVIK_FRPC_ARCHIVE_URL,
// TARVIK_FRPC_ARCHIVE_SHA256, TARVIK_FRPC_PATH and PATH.
FrpSettings frp_settings_from(const Environment& env);

Result<fs::path> frpc_data_dir(const framework::AppHandle& app);
Result<fs::path> resolve_existing_frpc_binary(const FrpSettings& settings, const fs::path& frpc_dir);
Result<fs::path> resolve_frpc_binary(const FrpSettings& settings, const fs::path& frpc_dir);

// A TOML basic string's content: quotes, backslashes and control characters escaped.
std::string toml_escape(std::string_view value);
std::string frpc_config_text(const FrpSettings& settings, std::string_view tunnel_name, std::string_view subdomain,
                             std::uint16_t local_port);
// Writes configs/<tunnel name>.toml (owner-only), replacing an earlier one.
Result<fs::path> write_frpc_config(const FrpSettings& settings, const fs::path& frpc_dir, std::string_view tunnel_name,
                                   std::string_view subdomain, std::uint16_t local_port);

std::string public_url_for_subdomain(const FrpSettings& settings, std::string_view subdomain);

// Hosted apps' subdomains.
Result<std::optional<std::string>> normalize_public_subdomain(const std::optional<std::string>& value);
struct SubdomainClaim {
  std::string app_id;
  std::optional<std::string> subdomain;
};
Status ensure_unique_public_subdomain(const std::vector<SubdomainClaim>& claims,
                                      const std::optional<std::string>& skip_app_id,
                                      const std::optional<std::string>& subdomain);
bool is_frpc_public_subdomain_conflict_output(std::string_view output);

// ---- a running client ---------------------------------------------------------------------------

enum class FrpcOutcome { connected, conflict, exited, silent };

struct FrpcReport {
  FrpcOutcome outcome = FrpcOutcome::silent;
  std::string output;             // what the client printed so far, standard output then error
  process::ExitStatus status;     // when it exited
};

struct FrpcLogFiles {
  fs::path out;
  fs::path err;
};

// One `frpc -c <config>` child. Its output is read by a thread of its own (so the child never
// blocks on a full pipe); it is kept for inspection up to a bound and, when log files are given,
// written to them. Destroying a client kills and reaps it.
class FrpcClient {
 public:
  // Fails with the system's text when the program cannot be started or the logs cannot be opened.
  static Result<std::unique_ptr<FrpcClient>> start(const fs::path& executable, const fs::path& config,
                                                  const std::optional<FrpcLogFiles>& logs = std::nullopt);
  ~FrpcClient();
  FrpcClient(const FrpcClient&) = delete;
  FrpcClient& operator=(const FrpcClient&) = delete;

  // Waits until the client reports its proxy started, reports a conflict, exits, or `limit` passes.
  FrpcReport wait_connected(const Clock& clock, Clock::Duration limit, Clock::Duration interval,
                            const std::function<bool(std::string_view)>& is_conflict);
  // Nothing while it runs.
  std::optional<process::ExitStatus> poll();
  // Kill signal, then wait; the wait's failure is returned.
  Status kill_and_wait();
  pid_t pid() const;
  std::string output() const;
  // The output once the reader has seen both streams end (or a short grace has passed).
  std::string output_after_exit(const Clock& clock, Clock::Duration interval);

 private:
  struct Shared;
  FrpcClient() = default;
  static void read_output(std::array<UniqueFd, 2> streams, int stop_fd, std::array<UniqueFd, 2> logs,
                          std::shared_ptr<Shared> shared);
  process::Child child_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  bool reaped_ = false;
};

// A hosted app's client and the subdomain it serves.
struct ManagedFrpcClient {
  std::string subdomain;
  std::unique_ptr<FrpcClient> client;
};

// Starts an app's client (tunnel name = app id) and waits until it is connected; a conflict, an
// exit or silence is a failure and leaves no child behind.
Result<ManagedFrpcClient> start_app_frpc_client(const FrpSettings& settings, const Clock& clock,
                                                const fs::path& frpc_dir, const std::string& app_id,
                                                const std::string& subdomain, std::uint16_t local_port);
// Kills and reaps the client.
Status stop_app_frpc_client(ManagedFrpcClient& managed);

inline constexpr std::string_view kAppTunnelsLockPoisoned = "我的应用运行状态锁已损坏";

// The hosted apps' clients by app id: what the apps' runtime calls to publish one app, hold its
// client while the app runs, and end it with the app. The map's lock is held only to look up, take
// out or store an entry; installing, starting and waiting run without it.
class AppTunnelClients {
 public:
  explicit AppTunnelClients(FrpSettings settings, const Clock& clock = system_clock());

  // Nothing to publish without a subdomain (false; a client already running is left alone). A
  // client already recorded for the same subdomain counts as serving it, even when it has died.
  // Otherwise the app's earlier client is stopped and a new one started: true once connected.
  Result<bool> start(const framework::AppHandle& app, const std::string& app_id,
                     const std::optional<std::string>& subdomain, std::uint16_t local_port);
  Status stop(const std::string& app_id);
  // Stops every client, going on past one that fails; the first failure is returned.
  Status stop_all();
  Status ensure_available(const framework::AppHandle& app, const std::optional<std::string>& subdomain);
  // Without a tunnel base domain there is no public address to show.
  std::string public_url(const std::string& subdomain) const {
    return settings_.base_domain.empty() ? std::string() : public_url_for_subdomain(settings_, subdomain);
  }
  const FrpSettings& settings() const { return settings_; }

  Guarded<std::map<std::string, ManagedFrpcClient>> clients;

 private:
  FrpSettings settings_;
  const Clock* clock_;
};

// The availability trial: a short run of a probe tunnel for the subdomain; fails when the tunnel
// server says it is taken, or the client ends without saying so.
Status ensure_remote_public_subdomain_available(const FrpSettings& settings, const Clock& clock,
                                                const fs::path& frpc_dir, const std::optional<std::string>& subdomain);

// The first line holding more than white space, trimmed and cut to 180 characters.
std::optional<std::string> first_meaningful_line(std::string_view text);

}  // namespace tw::frp_tunnel
