#pragma once
// The texts of the commands' window checks.

#include <string_view>

#include "common/result.hpp"

namespace tw::app_core {

inline constexpr CodedText kSensitiveManagementForbidden{"SENSITIVE_MANAGEMENT_FORBIDDEN",
                                                         "当前窗口无权执行敏感管理操作"};
inline constexpr std::string_view kHubWindow = "hub";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kResultWindow = "result";

// The result window can retry the polish of the last dictation and open the Accessibility pane:
// for that alone it may read and write the voice settings, read the secret-free model catalog and
// the API session, and ask for the pane. Every other sensitive command stays the hub's.
inline bool may_retry_polish(std::string_view window) { return window == kHubWindow || window == kResultWindow; }

// The refusal of a sensitive command called from a window it does not serve.
inline Status require_hub(std::string_view window) {
  if (window != kHubWindow) return fail(kSensitiveManagementForbidden);
  return {};
}
inline Status require_retry_window(std::string_view window) {
  if (!may_retry_polish(window)) return fail(kSensitiveManagementForbidden);
  return {};
}

}  // namespace tw::app_core
