#pragma once
// Launch at login as a per-user XDG autostart entry, and showing or hiding the application in the
// task bar. The switch in the interface mirrors whether our entry is present.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::shell {

inline constexpr std::string_view kLoginPathUnavailable = "无法读取 HOME 目录";
inline constexpr std::string_view kLoginFolderCreateFailed = "创建开机启动目录失败：";
inline constexpr std::string_view kLoginProgramPathFailed = "读取当前程序路径失败：";
inline constexpr std::string_view kLoginEntryWriteFailed = "写入开机启动配置失败：";
inline constexpr std::string_view kLoginEntryRemoveFailed = "删除开机启动配置失败：";
inline constexpr std::string_view kDockToggleFailed = "切换 Dock 显示失败：";

struct LoginLaunchSettings {
  // $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; none when neither can be named.
  std::optional<std::filesystem::path> autostart_dir;
  // The application identifier followed by ".login"; also names the entry file.
  std::string label;
  // The name the session's start-up list shows.
  std::string display_name;
  // The absolute path of the running program.
  std::function<Result<std::filesystem::path>()> current_executable;
};

// The path /proc/self/exe points at.
Result<std::filesystem::path> running_executable();

Result<std::filesystem::path> login_entry_path(const LoginLaunchSettings& settings);

// One argument of a Desktop Entry "Exec" value: quoted, with the quoting escapes and the string
// escapes of the format applied, and "%" doubled so that it is never read as a field code.
std::string desktop_entry_exec_argument(std::string_view argument);
// The whole entry as it is written.
std::string login_entry_text(std::string_view label, std::string_view display_name, std::string_view program_path);
// Whether our entry for `label` asks to be started; none when `content` is not our entry.
std::optional<bool> our_login_entry_enabled(std::string_view content, std::string_view label);

Result<bool> get_login_launch(std::string_view window, const LoginLaunchSettings& settings);
Status set_login_launch(std::string_view window, const LoginLaunchSettings& settings, bool enabled);
Status set_dock_visible(const framework::AppHandle& app, std::string_view window, bool visible);

}  // namespace tw::shell
