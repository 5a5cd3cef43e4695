#pragma once
// The private RPC server's state object: start and stop, the control secret of this run and the
// bootstrap the sidecar is started with. The server itself is the listener of rpc_transport.hpp
// with the method table of rpc_methods.hpp.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/private_rpc/detail/rpc_methods.hpp"
#include "desktop/private_rpc/detail/rpc_transport.hpp"

namespace tw::private_rpc {

inline constexpr std::size_t kSecretBytes = 48;

namespace state_texts {
inline constexpr std::string_view kPoisoned = "私有 RPC 状态锁已损坏";
inline constexpr std::string_view kAlreadyRunning = "私有 RPC 已在当前 App 生命周期运行";
inline constexpr std::string_view kDataDirFailed = "读取私有 RPC 数据目录失败：";
inline constexpr std::string_view kNotStartedForSidecar = "私有 RPC 尚未启动，无法启动 sidecar";
inline constexpr std::string_view kNotStartedForSecret = "私有 RPC 尚未启动，无法读取内部控制密钥";
inline constexpr std::string_view kListenerFailed = "私有 RPC listener 线程异常退出";
inline constexpr std::string_view kRemoveSocketFailed = "删除私有 RPC socket 失败：";
inline constexpr std::string_view kSecretFailed = "生成私有 RPC 内部控制密钥失败：";
inline constexpr std::string_view kThreadFailed = "启动私有 RPC listener 线程失败";
}  // namespace state_texts

// Where the sidecar connects and the secret it proves itself with.
struct PrivateRpcBootstrap {
  std::string socket_path;  // the path's bytes as UTF-8, invalid sequences replaced
  std::string secret;
  OrderedJson to_json() const;  // {socketPath, secret}
};

// Everything the server takes from start-up besides the application handle.
struct PrivateRpcServices {
  RpcCoreServices cores{};
  // Replaces the application's cores; tests put their own in.
  std::function<RpcCores(const framework::AppHandle&)> make_cores{};
  TransportSettings transport{};
  const Clock* clock = &system_clock();
};

struct ManagedPrivateRpc {
  fs::path socket_path;
  std::string control_secret;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> listener_failed;
  std::thread listener;
  UniqueFd instance_lock;
};

class RuntimePrivateRpc {
 public:
  RuntimePrivateRpc() = default;
  explicit RuntimePrivateRpc(PrivateRpcServices services) : services_(std::move(services)) {}
  RuntimePrivateRpc(const RuntimePrivateRpc&) = delete;
  RuntimePrivateRpc& operator=(const RuntimePrivateRpc&) = delete;
  ~RuntimePrivateRpc();

  // Takes the instance lock of the data directory, binds the socket and starts the listener with a
  // new control secret.
  Status start(const framework::AppHandle& app);
  // Stops accepting, answers what was accepted, removes the socket and gives the lock back.
  Status shutdown();
  Result<PrivateRpcBootstrap> bootstrap();
  Result<std::string> control_secret();

  // For tests that need a holder to fail while holding the lock.
  Guarded<std::optional<ManagedPrivateRpc>>& server_state() { return server_; }

 private:
  PrivateRpcServices services_;
  Guarded<std::optional<ManagedPrivateRpc>> server_;
};

}  // namespace tw::private_rpc
