#pragma once
// The desktop's common error sink: a code becomes a fixed user message, the incident gets a fresh
// diagnostic ID and one JSON line in "desktop-errors.log". The raw error text of the failure never
// reaches the log or the returned text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/framework.hpp"

namespace tw::shell {

inline constexpr std::string_view kFallbackErrorCode = "DESKTOP_OPERATION_FAILED";
inline constexpr std::string_view kFallbackOperation = "desktop_operation";

// The user message of a code in the table, or nothing.
std::optional<std::string_view> desktop_error_message(std::string_view code);
// The code as recorded: itself when in the table, else the fallback.
std::string_view canonical_error_code(std::string_view code);
std::string_view canonical_operation(std::string_view operation);

// Records and returns "message（错误码：CODE，诊断 ID：uuid）". Never fails.
std::string record_desktop_error(const framework::AppHandle& app, std::string_view code,
                                 std::string_view operation);
// The same with the data directory given (none: nothing is written).
std::string record_desktop_error_in(const std::optional<std::filesystem::path>& app_data_dir,
                                    std::string_view code, std::string_view operation);

}  // namespace tw::shell
