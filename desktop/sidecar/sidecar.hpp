#pragma once
// The sidecar as the desktop uses it: the settings it runs with, the calls to the running sidecar
// (start, health wait, catalog push, its error answers) and the public API host's state objects.
// The child process, its log and the hub's token are reached through those state objects.

#include "desktop/sidecar/detail/sidecar_settings.hpp"
#include "desktop/sidecar/detail/sidecar_startup.hpp"
#include "desktop/sidecar/detail/sidecar_state.hpp"
