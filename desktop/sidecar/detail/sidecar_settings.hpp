#pragma once
// How the desktop runs its sidecar: the addresses, the executable, the programs that find a leftover
// on the port, every wait, and what the public API host needs of its neighbours. Built once at
// start-up and handed to `RuntimeSidecar`, so tests move ports, paths and clocks without touching
// the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/platform.hpp"

namespace tw::sidecar {

namespace fs = std::filesystem;

// What the private RPC server hands the sidecar: where to connect and the secret of this run.
struct PrivateRpcBootstrap {
  std::string socket_path;
  std::string secret;
};

struct SidecarSettings {
  std::string loopback = "127.0.0.1";
  std::uint16_t port = 18080;
  // The port on which relayed public requests arrive; every request there counts as public.
  std::optional<std::uint16_t> relay_port = 18081;

  std::string executable_name = "tidewell-ai-sidecar";
  // The folder searched first; none: the folder of the running executable.
  std::optional<fs::path> executable_dir;
  // Tried when nothing is found there: the development tree's copy.
  fs::path development_fallback;

  // Programs by absolute path. Not every desktop installs lsof: without it the port's holders are
  // read from /proc.
  std::optional<std::string> lsof_program = "/usr/bin/lsof";
  fs::path proc_root = "/proc";
  std::string ps_program = "/usr/bin/ps";
  std::chrono::milliseconds program_time_limit{10000};
  std::shared_ptr<platform::ProgramRunner> programs;
  std::shared_ptr<platform::ProcessInfo> processes;

  // A leftover sidecar: TERM, this long for the port to come free, then KILL and as long again.
  std::chrono::milliseconds leftover_grace{2000};
  std::chrono::milliseconds leftover_poll{50};
  // Our own group: TERM, then KILL, then a last period for the leader and the group to vanish.
  std::chrono::milliseconds group_grace{2000};
  std::chrono::milliseconds group_poll{50};
  std::chrono::milliseconds group_kill_wait{2000};
  std::chrono::milliseconds group_kill_poll{25};
  // The start-up health wait.
  std::chrono::milliseconds health_deadline{45000};
  std::chrono::milliseconds health_connect_timeout{150};
  std::chrono::milliseconds health_http_timeout{1000};
  std::chrono::milliseconds health_pause{120};
  // Within this first stretch of the wait a port that is still closed is probed again after the
  // short pause: the sidecar opens it some tens of milliseconds after its spawn, and a connect to a
  // closed loopback port is refused at once, so probing often costs nothing and the first answer is
  // not held back by a whole pause.
  std::chrono::milliseconds health_start_window{1000};
  std::chrono::milliseconds health_start_pause{5};
  // The voice input's health wait.
  std::chrono::milliseconds public_health_deadline{12000};
  std::chrono::milliseconds public_health_http_timeout{900};
  std::chrono::milliseconds public_health_pause{250};
  // The catalog reload.
  std::chrono::milliseconds reload_timeout{8000};
  // While the credential store cannot answer (a keyring not unlocked yet), the catalog is built
  // again this often, and pushed once it can.
  std::chrono::milliseconds catalog_retry_pause{2000};

  const Clock* clock = &system_clock();
};

// The product's settings: the ports of the installation, Debian's lsof (when installed) and ps, the
// machine's clock.
SidecarSettings product_sidecar_settings();

// The model catalog with credentials as JSON text. `keys_unavailable`: the credential store could
// not answer for some model, which went in disabled.
struct ModelCatalogText {
  std::string json;
  bool keys_unavailable = false;
};

// What the sidecar host asks of the modules beside it. Each one absent answers as its neighbour
// does when it is not there yet: no RPC server, an empty catalog, a notice sent straight to `hub`.
struct SidecarPeers {
  // The running private RPC server's socket and secret (`RuntimePrivateRpc::bootstrap`).
  std::function<Result<PrivateRpcBootstrap>(const framework::AppHandle&)> private_rpc_bootstrap;
  // The control secret alone (`RuntimePrivateRpc::control_secret`).
  std::function<Result<std::string>(const framework::AppHandle&)> control_secret;
  // The model catalog with credentials (`sidecar_catalog`).
  std::function<Result<ModelCatalogText>(const framework::AppHandle&)> catalog_json;
  // A notice in the hub window (`emit_hub_notice`).
  std::function<void(const framework::AppHandle&, const std::string& message, std::string_view state)> hub_notice;
};

}  // namespace tw::sidecar
