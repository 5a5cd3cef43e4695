/*
 * Picks from the test support's process list the entries whose parent is the calling process.
 */
#include "desktop/frp_tunnel/frp_tunnel_test_support.hpp"

#include <unistd.h>

#include "tests/support/test_support.hpp"

namespace tw::frp_tunnel {

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  for (const auto& p : testing::processes())
    if (p.ppid == ::getpid()) out.push_back(p.pid);
  return out;
}

}  // namespace tw::frp_tunnel
