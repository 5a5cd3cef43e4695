#pragma once
// The task dispatcher as the shell uses it: the thread that carries queued tasks into Codex, with
// the services it is built from and the seam through which it submits a prompt. The thread monitor
// and the recovery of a previous run's tasks are parts of it and stay inside.

#include "desktop/task_dispatch/detail/dispatcher.hpp"
