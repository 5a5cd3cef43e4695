#include "desktop/shell/launch_at_login.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"

namespace tw::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryGroup = "[Desktop Entry]";
// Marks the entry as written by this application, so that a file of the same name that someone
// else put there is neither reported as our switch nor deleted by it.
constexpr std::string_view kLabelKey = "X-Tidewell-Label";
// Anything larger is not an entry this application wrote.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;

// The string escapes of the Desktop Entry format.
std::string escape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The entry's content when a regular file of a plausible size is there; nothing otherwise.
std::optional<std::string> read_entry(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  auto content = files::read_all(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

Result<fs::path> login_entry_path(const LoginLaunchSettings& settings) {
  if (!settings.autostart_dir) return fail(std::string(kLoginPathUnavailable));
  return *settings.autostart_dir / (settings.label + ".desktop");
}

std::string desktop_entry_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // The format undoes its string escapes before it reads the quoting, so they are applied last.
  return escape_string_value(quoted);
}

std::string login_entry_text(std::string_view label, std::string_view display_name, std::string_view program_path) {
  std::string out;
  out += kEntryGroup;
  out += "\nType=Application\nName=";
  out += escape_string_value(display_name);
  out += "\nExec=";
  out += desktop_entry_exec_argument(program_path);
  out += "\nTerminal=false\n";
  out += kLabelKey;
  out += '=';
  out += escape_string_value(label);
  out += '\n';
  return out;
}

std::optional<bool> our_login_entry_enabled(std::string_view content, std::string_view label) {
  bool in_entry_group = false;
  bool ours = false;
  bool hidden = false;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group = line == kEntryGroup;
      continue;
    }
    if (!in_entry_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The format ignores blanks around "=".
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    if (key == kLabelKey) ours = value == escape_string_value(label);
    // A session's start-up settings switch an entry off by hiding it rather than deleting it.
    if (key == "Hidden") hidden = value == "true";
  }
  if (!ours) return std::nullopt;
  return !hidden;
}

Result<bool> get_login_launch(std::string_view window, const LoginLaunchSettings& settings) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  auto path = login_entry_path(settings);
  if (!path) return fail(path.error());
  const auto content = read_entry(*path);
  return content && our_login_entry_enabled(*content, settings.label).value_or(false);
}

Status set_login_launch(std::string_view window, const LoginLaunchSettings& settings, bool enabled) {
  if (auto w = app_core::require_hub(window); !w) return w;
  auto path = login_entry_path(settings);
  if (!path) return fail(path.error());
  std::lock_guard guard(files::path_lock(*path));
  if (!enabled) {
    const auto content = read_entry(*path);
    if (!content || !our_login_entry_enabled(*content, settings.label).has_value()) return {};
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return fail(std::string(kLoginEntryRemoveFailed) + process::errno_text(errno));
    return {};
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(std::string(kLoginFolderCreateFailed) + ec.message());
  auto exe = settings.current_executable ? settings.current_executable() : running_executable();
  if (!exe) return fail(std::string(kLoginProgramPathFailed) + exe.error().text);
  const std::string entry = login_entry_text(settings.label, settings.display_name, text::sanitize_utf8(exe->string()));
  // Readable by the session that starts it, like every other entry in the folder.
  if (auto w = files::write_atomic(*path, entry, fs::perms(0644)); !w)
    return fail(std::string(kLoginEntryWriteFailed) + w.error().text);
  return {};
}

Status set_dock_visible(const framework::AppHandle& app, std::string_view window, bool visible) {
  if (auto w = app_core::require_hub(window); !w) return w;
  if (auto r = app.backend().set_dock_visible(visible); !r) return fail(std::string(kDockToggleFailed) + r.error().text);
  return {};
}

}  // namespace tw::shell
