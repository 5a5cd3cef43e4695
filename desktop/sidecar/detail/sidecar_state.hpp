#pragma once
// The public API host's state objects and what the shell calls of them: the sidecar child
// (`RuntimeSidecar`) and the hub's in-memory token (`RuntimePublicApiToken`). The pending
// access-token approval belongs to the private RPC server (desktop/private_rpc/).

#include "desktop/sidecar/detail/public_api_token.hpp"
#include "desktop/sidecar/detail/sidecar_process.hpp"
#include "desktop/sidecar/detail/sidecar_settings.hpp"
#include "desktop/sidecar/detail/sidecar_startup.hpp"
