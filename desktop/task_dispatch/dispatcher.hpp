#pragma once

#include "desktop/framework/framework.hpp"

namespace tw::task_dispatch {

// The body of the dispatcher thread. The dispatcher is not built yet: the thread ends at once, so
// queued tasks stay queued.
void run_codex_task_dispatcher(const framework::AppHandle& app);

}  // namespace tw::task_dispatch
