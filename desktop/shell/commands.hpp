#pragma once
// The command channel of the interface: each command decodes its arguments, checks the calling
// window and answers exactly once.

#include <functional>
#include <memory>

#include "desktop/framework/framework.hpp"

namespace tw::shell {

struct ShellServices;

// True when `call` names one of the commands; it is then answered through `reply`, exactly once,
// at once or from the blocking pool. False leaves the call unanswered.
bool dispatch_ui_command(const framework::AppHandle& app, const ShellServices& services, framework::CommandCall call,
                         std::function<void(framework::CommandReply)> reply);

// The handler the application registers: an unrecognised command is rejected as the framework does.
framework::CommandHandler make_command_handler(std::shared_ptr<const ShellServices> services);

}  // namespace tw::shell
