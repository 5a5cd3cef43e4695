#pragma once
// What every subsystem module shares above the framework: the desktop's common error sink, its one
// settings document, and the texts of the commands' window checks.

#include "desktop/app_core/detail/desktop_error.hpp"
#include "desktop/app_core/detail/local_config.hpp"
#include "desktop/app_core/detail/window_checks.hpp"
