#pragma once
// The program's entry: the bootstrap frame on standard input, the settings, the log, the listen
// address, then the service until TERM.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar_service/app/config.hpp"

namespace tw::sidecar {

inline constexpr std::size_t kBootstrapMaxBytes = 1048576;
inline constexpr double kBootstrapDeadlineSeconds = 5.0;
inline constexpr std::size_t kBootstrapReadChunk = 65536;

// The frame's bytes (at most 1 MiB plus one probe byte), or the Chinese reason.
Result<std::string> read_bootstrap_frame(int fd, double deadline_seconds = kBootstrapDeadlineSeconds);
// The pair (modelCatalog, privateRpc). The frame's buffer is wiped on every path.
Result<std::pair<Json, Json>> read_sidecar_bootstrap(int fd, double deadline_seconds = kBootstrapDeadlineSeconds);

// The address to bind: the loopback literal given, 127.0.0.1 for "localhost" or when unset.
Result<std::string> sidecar_host(const EnvLookup& env);
Result<std::uint16_t> sidecar_port(const EnvLookup& env, const char* name, const char* fallback);

// The whole program; the exit status.
int run();

}  // namespace tw::sidecar
