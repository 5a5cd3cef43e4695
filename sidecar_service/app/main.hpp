#pragma once
// The program's entry: the bootstrap frame on standard input, the settings, the log, the listen
// address, then the service until TERM.

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar_service/app/config.hpp"

namespace tw::sidecar_service {

inline constexpr std::size_t kBootstrapMaxBytes = 1048576;
inline constexpr double kBootstrapDeadlineSeconds = 5.0;
inline constexpr std::size_t kBootstrapReadChunk = 65536;

// What the frame delivered, handed on by value to the parts that own it.
struct SidecarBootstrap {
  Json model_catalog;  // the settings' catalog payload; null for none
  Json private_rpc;    // the RPC client's configuration; null for none
};

// The frame's bytes (at most 1 MiB plus one probe byte), or the Chinese reason.
Result<std::string> read_bootstrap_frame(int fd, double deadline_seconds = kBootstrapDeadlineSeconds,
                                         const Clock& clock = system_clock());
// The frame's two values. The frame's buffer is wiped on every path.
Result<SidecarBootstrap> read_sidecar_bootstrap(int fd, double deadline_seconds = kBootstrapDeadlineSeconds,
                                                const Clock& clock = system_clock());

struct ListenHost {
  std::string name;  // as configured ("localhost" stays "localhost"), for the start line
  std::string bind;  // the loopback literal to bind
};
// The loopback literal given, or 127.0.0.1 for "localhost" and when unset.
Result<ListenHost> sidecar_host(const EnvLookup& env);
Result<std::uint16_t> sidecar_port(const EnvLookup& env, const char* name, const char* fallback);

// The whole program; the exit status.
int run();

}  // namespace tw::sidecar_service
