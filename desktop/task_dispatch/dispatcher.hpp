#pragma once

#include "desktop/framework/framework.hpp"

namespace tw::task_dispatch {

// The body of the dispatcher thread: the recovery pass, then one tick a second.
void run_codex_task_dispatcher(const framework::AppHandle& app);

}  // namespace tw::task_dispatch
