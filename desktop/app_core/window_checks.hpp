#pragma once
// The texts of the commands' window checks.

#include <string_view>

namespace tw::app_core {

inline constexpr std::string_view kSensitiveManagementForbidden =
    "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
inline constexpr std::string_view kHubWindow = "hub";
inline constexpr std::string_view kMainWindow = "main";

}  // namespace tw::app_core
