#pragma once
// The command channel of the interface: each command decodes its arguments, checks the calling
// window and answers exactly once.

#include <memory>

#include "desktop/framework/framework.hpp"

namespace tw::shell {

struct ShellServices;
framework::CommandHandler make_command_handler(std::shared_ptr<const ShellServices> services);

}  // namespace tw::shell
