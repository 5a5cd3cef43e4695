#pragma once
// The hosted apps as other modules use them: the stored app records and what crosses the RPC
// boundary about them, the running apps' state object, and the small static web server that also
// serves the built-in web site. How an uploaded site archive is unpacked stays inside.

#include "desktop/my_apps/detail/my_app_records.hpp"
#include "desktop/my_apps/detail/my_apps_state.hpp"
#include "desktop/my_apps/detail/static_site_server.hpp"
