/*
 * Stopping empties the process slot under its lock; the background start does nothing.
 */
#include "desktop/sidecar/sidecar_state.hpp"

namespace tw::sidecar {

Status RuntimeSidecar::shutdown() {
  auto lock = process.lock();
  if (!lock) return fail("本机 AI 服务状态锁已损坏");
  (*lock)->reset();
  return {};
}

void start_sidecar_in_background(const framework::AppHandle&) {}

}  // namespace tw::sidecar
