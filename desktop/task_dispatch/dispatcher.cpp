#include "desktop/task_dispatch/dispatcher.hpp"

namespace tw::task_dispatch {

// The dispatcher arrives with the task execution; until then the thread ends at once.
void run_codex_task_dispatcher(const framework::AppHandle&) {}

}  // namespace tw::task_dispatch
