#include "desktop/private_rpc/private_rpc_state.hpp"

namespace tw::private_rpc {

Status RuntimePrivateRpc::start(const framework::AppHandle&) {
  auto lock = server.lock();
  if (!lock) return fail("私有 RPC 状态锁已损坏");
  return {};
}

Status RuntimePrivateRpc::shutdown() {
  auto lock = server.lock();
  if (!lock) return fail("私有 RPC 状态锁已损坏");
  (*lock)->reset();
  return {};
}

}  // namespace tw::private_rpc
