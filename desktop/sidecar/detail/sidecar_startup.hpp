#pragma once
// The desktop talking to its running sidecar over loopback HTTP: the start once after launch, the
// voice input's health wait, the catalog push after a model change, and the reading of the
// sidecar's error answers.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/sidecar/detail/sidecar_settings.hpp"

namespace tw::sidecar {

inline constexpr std::string_view kPublicApiStillStarting = "Tidewell 本机服务仍在启动，请稍后再试。";

// The body of the sidecar starter thread: one attempt, its outcome in the error log and the hub.
// Without a private RPC server among the manager's peers it does nothing.
void start_sidecar_in_background(const framework::AppHandle& app);

// Which process is the desktop's own running sidecar now; none while there is none.
using OwnSidecarPid = std::function<std::optional<pid_t>()>;

// Whether the listener on the sidecar's port is the desktop's own running child.
bool own_sidecar_listens(const SidecarSettings& settings, const OwnSidecarPid& own_child);

// Until our own running child answers /health on the port it alone listens on, or 12 seconds
// passed. While any other process holds the port nothing at all is sent to it.
Status wait_for_public_api_health(const SidecarSettings& settings, const OwnSidecarPid& own_child);
Status wait_for_public_api_health(const framework::AppHandle& app);

// Sends the catalog to our own running sidecar with the control secret.
Status reload_sidecar_model_catalog(const framework::AppHandle& app, std::string_view catalog_json);
// The same on a thread of its own; a failure is only recorded.
void refresh_sidecar_model_catalog_in_background(const framework::AppHandle& app);

// The user text of a failed sidecar request, with the code the sidecar gave (or "401" /
// "HTTP_ERROR") as the failure's code.
Error parse_public_api_error_message(unsigned status, std::string_view body);
// The model answered nothing: the voice input then keeps its unprocessed text.
bool is_public_api_empty_result_error(const Error& error);

// The hub notice used until the voice input's own is wired in: "hub-show-notice" to `hub` after
// 180 ms, from a short-lived thread.
void default_hub_notice(const framework::AppHandle& app, const std::string& message, std::string_view state);

}  // namespace tw::sidecar
