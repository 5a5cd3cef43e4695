#pragma once

// What the tests of the tunnels share: the tunnels start frpc children, and after each operation
// none of them may be left.

#include <sys/types.h>

#include <vector>

namespace tw::frp_tunnel {

// Every child of this process, zombies included (an unreaped child is a leak too).
std::vector<pid_t> children_of_this_process();

}  // namespace tw::frp_tunnel
