#pragma once
// Starting the small programs the desktop talks to the system through, and two `hub` commands that
// open a local file and list the installed applications.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/platform/desktop_input.hpp"
#include "desktop/platform/platform.hpp"

namespace tw::shell {

inline constexpr std::string_view kFrontApplicationReadFailed = "读取前台应用失败：";
inline constexpr std::string_view kNoFrontApplicationReader = "读取前台应用失败：没有可用的桌面会话";

struct ApplicationOption {
  std::string name;
  std::string path;
  bool operator==(const ApplicationOption&) const = default;
};

// Waits for the program; its standard output on success, else "执行 <program> 失败：<stderr>".
Result<std::string> run_command_output(platform::ProgramRunner& runner, const std::string& program,
                                       const std::vector<std::string>& args);
Result<std::string> run_osascript_inline(platform::ProgramRunner& runner, const std::string& script);
// The name of the application whose window is active, trimmed; empty when none is. Without a
// display session to ask there is no answer.
Result<std::string> get_frontmost_app(platform::FrontApplication* front);
std::string normalize_target_app_name(std::string_view name);
Status open_application_bundle(platform::ProgramRunner& runner, std::string_view path);
Status open_local_file_with_default_app(platform::ProgramRunner& runner, std::string_view window,
                                        std::string_view file_path);
// Looks in /Applications, /System/Applications and, with a home folder, its Applications folder.
Result<std::vector<ApplicationOption>> list_installed_applications(std::string_view window,
                                                                   const std::optional<std::filesystem::path>& home);
std::vector<ApplicationOption> list_applications_in(const std::vector<std::string>& roots);

}  // namespace tw::shell
