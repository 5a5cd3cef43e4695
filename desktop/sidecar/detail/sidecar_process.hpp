#pragma once
// The one tidewell-ai-sidecar child of the desktop: found beside our own executable, started in a
// process group of its own with its settings in the environment and its secrets in one frame on
// standard input, waited for until it answers on its port, and stopped as a whole group.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/sidecar/detail/process_log.hpp"
#include "desktop/sidecar/detail/sidecar_settings.hpp"

namespace tw::sidecar {

inline constexpr std::size_t kBootstrapMaxBytes = 1048576;
inline constexpr std::string_view kSidecarLockPoisoned = "sidecar 进程锁已损坏";

// Where the sidecar's files live below the application data directory.
struct SidecarPaths {
  fs::path data_dir;         // sidecar/data
  fs::path logs_dir;         // sidecar/logs
  fs::path access_token_db;  // sidecar/data/access-tokens.sqlite3
  fs::path quota_db;         // sidecar/data/quota.sqlite3
  fs::path log_file;         // sidecar/logs/tarvik-sidecar.log, written only by the sidecar
  fs::path process_log;      // sidecar/logs/tarvik-sidecar-process.log
};
SidecarPaths sidecar_paths(const fs::path& app_data_dir);

// The variables the child gets on top of our environment.
std::map<std::string, std::string> sidecar_environment(const SidecarSettings& settings, const SidecarPaths& paths);

// The sidecar executable: beside ours, else the development tree's copy. Canonical.
Result<fs::path> find_sidecar_executable(const SidecarSettings& settings);

// The frame: compact JSON with every object's members in byte order, then one line feed.
Result<std::string> build_model_catalog_bootstrap(std::string_view catalog_json, const PrivateRpcBootstrap& rpc);
// Writes all of it and closes the descriptor whatever happened.
Status write_and_close_bootstrap(UniqueFd fd, std::string_view frame);
// Overwrites the bytes in place; the optimiser may not drop it.
void wipe(std::string& secret_bytes);

// Whether a listener can be bound on the loopback port now.
Status ensure_port_available(const SidecarSettings& settings);
// The pids lsof printed: one decimal number per line.
Result<std::vector<pid_t>> parse_port_holder_pids(std::string_view lsof_output);
// The same answer read from a proc tree: the processes with a descriptor of a TCP socket (IPv4 or
// IPv6) listening on the port, in ascending order. A process whose descriptors cannot be read
// (gone meanwhile, or another user's) is not listed.
Result<std::vector<pid_t>> proc_port_holder_pids(const fs::path& proc_root, std::uint16_t port);
// Whether process `pid` is the one listening on the port: every TCP socket (IPv4 or IPv6) that
// listens there is one of its descriptors, and there is one. A process whose descriptors cannot be
// read (gone meanwhile, or another user's) is not.
Result<bool> port_listener_is(const fs::path& proc_root, std::uint16_t port, pid_t pid);
// Stops a leftover sidecar of this installation that holds the port; anything else holding it
// fails the start and is never signalled.
Status free_port_of_leftover_sidecar(const SidecarSettings& settings, const fs::path& executable);

// Whether `body` is the sidecar's own health answer.
bool is_sidecar_health_answer(std::string_view body);
// Until /health answers while the child still runs, or the deadline.
Status wait_until_healthy(process::Child& child, const SidecarSettings& settings);

Result<bool> sidecar_process_group_exists(pid_t process_group);
// TERM to the group, KILL after the grace period, until the leader and the group are gone.
Status terminate_sidecar_process_group(process::Child& child, pid_t process_group, const SidecarSettings& settings);
// For a child that did not get a group of its own: KILL it alone and wait.
Status terminate_direct_child_with_timeout(process::Child& child, const SidecarSettings& settings);

// "退出码 1" / "信号 9".
std::string describe_exit(const process::ExitStatus& status);

struct ManagedSidecarProcess {
  process::Child child;
  pid_t process_group = 0;
  std::vector<DrainThread> drains;  // standard output's, then standard error's
};

struct SidecarProcessState {
  std::optional<ManagedSidecarProcess> managed;
};

class RuntimeSidecar {
 public:
  explicit RuntimeSidecar(SidecarSettings settings, SidecarPeers peers = {});
  ~RuntimeSidecar();
  RuntimeSidecar(const RuntimeSidecar&) = delete;
  RuntimeSidecar& operator=(const RuntimeSidecar&) = delete;

  // Starts the child once; the result is the empty text (the token the hub keeps afterwards).
  Result<std::string> start(const framework::AppHandle& app, std::string_view catalog_json);
  // Stops the managed child's group; nothing managed is success.
  Status shutdown();
  // The liveness check behind the token refresh: the empty text while the child runs.
  Result<std::string> refresh_access_token();
  // Whether a managed child is running now: secrets go to nobody else.
  Result<bool> child_running();
  // The managed child's pid, when there is one.
  std::optional<pid_t> managed_pid();
  // The pid of the child a start has handed over and no stop has taken back, while that very
  // process still exists. Asked before every request that carries the user's data to the port, so
  // it never waits for a start or a stop in progress.
  std::optional<pid_t> running_child_pid() const;
  // Waits `pause`, cut short by `shutdown`; false once the sidecar is being shut down.
  bool pause_unless_stopping(std::chrono::milliseconds pause);

  const SidecarSettings& settings() const { return settings_; }
  const SidecarPeers& peers() const { return peers_; }
  // For tests that need a holder failing.
  void poison_for_test() { state_.poison(); }

 private:
  SidecarSettings settings_;
  SidecarPeers peers_;
  // The process of the managed child, published apart from the state: its start time tells it
  // from a later process that reuses the pid. Taken after `state_` where both are held.
  struct ServingChild {
    pid_t pid = 0;
    std::optional<std::uint64_t> start_ticks;
  };
  void publish_serving(std::optional<ServingChild> child);
  ServingChild serving_child_of(pid_t pid) const;

  Guarded<SidecarProcessState> state_;
  mutable std::mutex serving_mutex_;
  std::optional<ServingChild> serving_;
  std::mutex stop_mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
};

}  // namespace tw::sidecar
