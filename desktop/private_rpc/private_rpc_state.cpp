/*
 * Runs the server's life around one optional state in `server_`. Starting prepares the folder,
 * takes the instance lock, clears and binds the socket path, then moves the listening descriptor
 * into a thread that runs `run_listener`; the state is stored only once that thread exists.
 * Stopping moves the state out under the lock and joins the thread after the lock is released. The
 * bootstrap and the secret are read from the same state, so they are available only between a
 * successful start and the next shutdown.
 */
#include "desktop/private_rpc/detail/private_rpc_state.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/crypto.h>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace tw::private_rpc {

namespace texts = state_texts;

OrderedJson PrivateRpcBootstrap::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["socketPath"] = socket_path;
  out["secret"] = secret;
  return out;
}

namespace {

// Wakes a listener that is between two polls; whatever happens to the attempt does not matter.
void knock(const fs::path& socket_path) {
  // The copy below writes into the fixed-size `sun_path`, so a path that does not fit has to end
  // here.
  if (!fits_socket_address(socket_path)) return;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  // Zeroed first, because the copy brings the path's bytes without a terminator.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
  (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// The stop flag is set before the knock, so a listener woken by the connection finds it already
// set.
Status stop_server(ManagedPrivateRpc server) {
  server.stop->store(true);
  knock(server.socket_path);
  if (server.listener.joinable()) server.listener.join();
  OPENSSL_cleanse(server.control_secret.data(), server.control_secret.size());
  // Read after the join, when the thread can no longer change it.
  if (server.listener_failed->load()) return fail(texts::kListenerFailed);
  // A socket file that is already gone counts as removed.
  if (::unlink(server.socket_path.c_str()) != 0 && errno != ENOENT) {
    return fail(std::string(texts::kRemoveSocketFailed) + process::errno_text(errno));
  }
  // The instance lock goes with `server`, only once the socket is gone.
  return {};
}

}  // namespace

RuntimePrivateRpc::~RuntimePrivateRpc() {
  std::optional<ManagedPrivateRpc> running;
  {
    // A poisoned lock must not keep the destructor from the state: destroying a `std::thread` that
    // is still joinable terminates the process.
    auto lock = server_.lock_ignoring_poison();
    running.swap(*lock);
  }
  if (running) (void)stop_server(std::move(*running));
}

Status RuntimePrivateRpc::start(const framework::AppHandle& app) {
  // Held until the function returns, so two starts cannot both find the state empty.
  auto lock = server_.lock();
  if (!lock) return fail(texts::kPoisoned);
  if (**lock) return fail(texts::kAlreadyRunning);

  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(std::string(texts::kDataDirFailed) + data_dir.error().text);
  const unsigned uid = ::geteuid();
  const SocketLocation where = socket_location(*data_dir, services_.transport.short_socket_root, uid);

  if (auto ready = prepare_private_folder(where.folder); !ready) return fail(std::move(ready).error());
  // Held from before anything at the socket path is touched until the socket is removed again, so
  // a second instance on this data directory can neither start nor clear our socket.
  auto instance_lock = acquire_instance_lock(where.folder / kInstanceLockName);
  if (!instance_lock) return fail(std::move(instance_lock).error());
  // The instance lock stays in the data directory's folder even when the socket moves to the short
  // one, so both layouts exclude a second instance the same way.
  if (where.short_folder) {
    if (auto ready = prepare_short_folder(where.socket_path.parent_path(), uid); !ready) {
      return fail(std::move(ready).error());
    }
  }
  if (auto cleared = remove_stale_socket(where.socket_path); !cleared) return fail(std::move(cleared).error());
  auto listener = bind_listener(where.socket_path);
  if (!listener) return fail(std::move(listener).error());

  // For failures after the bind, when the socket file exists. The instance lock is still held
  // while the file is removed, because its owner is destroyed only on return.
  const auto undo = [&](std::string text) {
    ::unlink(where.socket_path.c_str());
    return fail(std::move(text));
  };
  auto secret = crypto::random_token(kSecretBytes);
  if (!secret) return undo(std::string(texts::kSecretFailed) + secret.error().text);

  RpcCores cores = services_.make_cores ? services_.make_cores(app) : application_cores(app, services_.cores);
  auto dispatch = std::make_shared<const Dispatcher>(
      [cores = std::move(cores)](const std::string& method, Json params) {
        return dispatch_method(cores, method, std::move(params));
      });

  ManagedPrivateRpc server;
  server.socket_path = where.socket_path;
  server.control_secret = *secret;
  // Both flags are shared, since `server` is moved while the thread goes on using them.
  server.stop = std::make_shared<std::atomic<bool>>(false);
  server.listener_failed = std::make_shared<std::atomic<bool>>(false);
  server.instance_lock = std::move(*instance_lock);
  // The thread keeps only this pointer, so a clock passed in the services must outlive it.
  const Clock* clock = services_.clock != nullptr ? services_.clock : &system_clock();
  try {
    server.listener = std::thread(
        [listener = std::move(*listener), stop = server.stop, failed = server.listener_failed,
         secret_copy = *secret, dispatch, clock, settings = services_.transport]() mutable {
          try {
            run_listener(std::move(listener), stop, std::move(secret_copy), dispatch, *clock, settings);
          } catch (const std::exception&) {
            // An exception leaving a thread's function would end the process; the flag carries the
            // failure to `stop_server` instead.
            failed->store(true);
          }
        });
  } catch (const std::system_error&) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return undo(std::string(texts::kThreadFailed));
  }
  OPENSSL_cleanse(secret->data(), secret->size());
  **lock = std::move(server);
  return {};
}

Status RuntimePrivateRpc::shutdown() {
  std::optional<ManagedPrivateRpc> running;
  {
    auto lock = server_.lock();
    if (!lock) return fail(texts::kPoisoned);
    running.swap(**lock);
  }
  // Never started and already stopped both count as success.
  if (!running) return {};
  return stop_server(std::move(*running));
}

Result<PrivateRpcBootstrap> RuntimePrivateRpc::bootstrap() {
  auto lock = server_.lock();
  if (!lock) return fail(texts::kPoisoned);
  if (!**lock) return fail(texts::kNotStartedForSidecar);
  return PrivateRpcBootstrap{text::sanitize_utf8((**lock)->socket_path.native()), (**lock)->control_secret};
}

Result<std::string> RuntimePrivateRpc::control_secret() {
  auto lock = server_.lock();
  if (!lock) return fail(texts::kPoisoned);
  if (!**lock) return fail(texts::kNotStartedForSecret);
  return (**lock)->control_secret;
}

}  // namespace tw::private_rpc
