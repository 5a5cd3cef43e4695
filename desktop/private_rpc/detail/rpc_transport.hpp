#pragma once
// The private RPC's socket side: the frame on one connection, the order of the checks on one
// request, the listener with its bounded queue and workers, and the socket file with its folder.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "desktop/private_rpc/detail/rpc_protocol.hpp"

namespace tw::private_rpc {

namespace fs = std::filesystem;

inline constexpr std::string_view kFolderName = "private-rpc";
inline constexpr std::string_view kSocketName = "tarvik.sock";
inline constexpr std::string_view kInstanceLockName = "tarvik.lock";

// How the server runs; the defaults are the product's.
struct TransportSettings {
  std::chrono::milliseconds io_timeout{75'000};
  std::chrono::milliseconds accept_pause{25};
  std::size_t workers = 8;
  std::size_t queue_capacity = 8;
  // Where the short per-user folder goes when the socket path does not fit a socket address.
  fs::path short_socket_root = "/tmp";
};

// Runs one method for the connection: the method name and its `params`.
using Dispatcher = std::function<RpcOutcome(const std::string& method, Json params)>;

// ---- one connection ---------------------------------------------------------------------------

// Blocking mode and the read and write time limits.
Status configure_accepted_stream(int fd, std::chrono::milliseconds io_timeout);
// Whether the connected peer runs as `uid` (the kernel's record of the connecting process).
bool peer_has_uid(int fd, unsigned uid);
// Reads one request frame, checks it and writes at most one response frame. Each read stops at the
// time limit even when the peer trickles bytes in.
Status handle_connection(int fd, std::string_view expected_secret, const Dispatcher& dispatch, const Clock& clock,
                         std::chrono::milliseconds io_timeout);
Status write_frame(int fd, std::string_view body);
Status write_error_response(int fd, std::string_view code, std::string_view message);

// ---- the socket file --------------------------------------------------------------------------

// `<data>/private-rpc/tarvik.sock`, or, when that does not fit a socket address, `tarvik.sock` in
// a folder of its own below `<root>/tidewell-<uid>/` named by a digest of the data directory.
struct SocketLocation {
  fs::path folder;       // the data directory's "private-rpc"
  fs::path socket_path;  // where the socket is bound
  bool short_folder = false;
};
SocketLocation socket_location(const fs::path& app_data_dir, const fs::path& short_socket_root, unsigned uid);
bool fits_socket_address(const fs::path& path);

// Creates the folder (missing parents too), refuses anything but a real directory there, and sets
// it to 0700. `texts` names the failures of the data directory's folder.
Status prepare_private_folder(const fs::path& folder);
// The short folder: as above, and also owned by `uid`, with its per-user parent checked the same.
Status prepare_short_folder(const fs::path& folder, unsigned uid);

// The process's hold on the data directory; a second holder is refused.
Result<UniqueFd> acquire_instance_lock(const fs::path& lock_file);

// Removes what an earlier run left at the path, after a connection attempt to it failed; a live
// socket, a directory and a symbolic link are left alone and fail the start.
Status remove_stale_socket(const fs::path& path);

// A listening socket at the path, created 0600 (never wider, whatever the umask) and non-blocking.
Result<UniqueFd> bind_listener(const fs::path& path);

// ---- the listener -----------------------------------------------------------------------------

// Accepts until the stop flag is set, hands each connection to the workers through the bounded
// queue, answers "RPC_BUSY" when the queue is full, then drains the queue and waits for the
// workers. `dispatch` is shared by the workers.
void run_listener(UniqueFd listener, std::shared_ptr<std::atomic<bool>> stop, std::string secret,
                  std::shared_ptr<const Dispatcher> dispatch, const Clock& clock, TransportSettings settings);

}  // namespace tw::private_rpc
