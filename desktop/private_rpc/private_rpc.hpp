#pragma once
// The private RPC server as the shell uses it: its state object (start and stop, the control secret
// of this run, the sidecar's bootstrap) and the user's approval of an App access token. The wire
// protocol, the transport, the method table and the task cores stay inside.

#include "desktop/private_rpc/detail/access_token_approval.hpp"
#include "desktop/private_rpc/detail/private_rpc_state.hpp"
