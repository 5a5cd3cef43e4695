#include "desktop/app_core/detail/desktop_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/time.hpp"
#include "common/unique_fd.hpp"

namespace tw::app_core {

namespace {

constexpr std::string_view kFallbackCode = "DESKTOP_OPERATION_FAILED";
constexpr std::string_view kFallbackMessage = "桌面操作失败，请稍后重试。";
constexpr std::string_view kFallbackOperation = "desktop_operation";

struct CodeEntry {
  std::string_view name;
  std::string_view recorded_as;
  std::string_view message;
};

constexpr CodeEntry kCodes[] = {
#define TW_X(code, message) {#code, #code, message},
    TW_DESKTOP_ERROR_CODES(TW_X)
#undef TW_X
#define TW_X(code) {#code, kFallbackCode, kFallbackMessage},
    TW_DESKTOP_FALLBACK_ERROR_CODES(TW_X)
#undef TW_X
};

struct OperationEntry {
  std::string_view name;
  std::string_view recorded_as;
};

constexpr OperationEntry kOperations[] = {
#define TW_X(op) {#op, #op},
    TW_DESKTOP_OPERATIONS(TW_X)
#undef TW_X
#define TW_X(op) {#op, kFallbackOperation},
    TW_DESKTOP_FALLBACK_OPERATIONS(TW_X)
#undef TW_X
};

constexpr std::uint64_t kRotateAtBytes = 2'097'152;
constexpr std::int64_t kPreviousLogMaxAgeSeconds = 1'209'600;

std::mutex& log_write_lock() {
  static std::mutex lock;
  return lock;
}

std::string json_escape(std::string_view s) {
  return dump_json(Json(std::string(s)));
}

void append_line(const std::filesystem::path& file, const std::string& line) {
  auto opened = files::open_private_log(file);
  if (!opened) return;
  const UniqueFd fd = std::move(*opened);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view code_name(DesktopErrorCode code) { return kCodes[static_cast<std::size_t>(code)].name; }

std::string_view recorded_code_name(DesktopErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].recorded_as;
}

std::string_view desktop_error_message(DesktopErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].message;
}

std::string_view operation_name(DesktopOperation operation) {
  return kOperations[static_cast<std::size_t>(operation)].name;
}

std::string_view recorded_operation_name(DesktopOperation operation) {
  return kOperations[static_cast<std::size_t>(operation)].recorded_as;
}

std::optional<DesktopErrorCode> desktop_error_code_from(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCodes); ++i)
    if (kCodes[i].name == name) return static_cast<DesktopErrorCode>(i);
  return std::nullopt;
}

DesktopErrorCode desktop_error_code_or_fallback(std::string_view name) {
  return desktop_error_code_from(name).value_or(DesktopErrorCode::DESKTOP_OPERATION_FAILED);
}

std::optional<DesktopOperation> desktop_operation_from(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    if (kOperations[i].name == name) return static_cast<DesktopOperation>(i);
  return std::nullopt;
}

Error record_desktop_error(const framework::AppHandle& app, DesktopErrorCode code, DesktopOperation operation) {
  std::optional<std::filesystem::path> dir;
  if (app) {
    if (auto d = app.app_data_dir()) dir = *d;
  }
  return record_desktop_error_in(dir, code, operation);
}

Error record_desktop_error_in(const std::optional<std::filesystem::path>& app_data_dir, DesktopErrorCode code,
                              DesktopOperation operation) {
  namespace fs = std::filesystem;
  const std::string diagnostic_id = crypto::uuid_v4();
  const std::string_view canonical = recorded_code_name(code);
  const std::string_view message = desktop_error_message(code);
  const std::string_view op = recorded_operation_name(operation);
  Error text{std::string(canonical), with_code_and_diagnostic(message, canonical, diagnostic_id)};
  if (!app_data_dir) return text;

  // Members in alphabetical order, written compactly; only fixed texts and the ID are recorded.
  std::string line = "{\"code\":" + json_escape(canonical) + ",\"diagnosticId\":" + json_escape(diagnostic_id) +
                     ",\"errorSummary\":" + json_escape(message) + ",\"operation\":" + json_escape(op) +
                     ",\"timestampMs\":" + std::to_string(time::now_epoch_millis()) + "}\n";

  std::lock_guard lk(log_write_lock());
  const fs::path logs = *app_data_dir / "logs";
  std::error_code ec;
  // Diagnostics stay private to the user.
  if (!files::ensure_private_dirs(*app_data_dir, "logs")) return text;
  const fs::path current = logs / "desktop-errors.log";
  const fs::path previous = logs / "desktop-errors.log.1";

  struct stat st {};
  if (::lstat(previous.c_str(), &st) == 0) {
    // Compared in whole seconds: exactly 14 days, and any fraction of a second past it, is not yet
    // too old; a modification time in the future keeps the file.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const auto age = std::chrono::floor<std::chrono::seconds>(now - mtime);
    if (age > std::chrono::seconds(kPreviousLogMaxAgeSeconds)) fs::remove(previous, ec);
  }
  if (::lstat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kRotateAtBytes) {
    fs::remove(previous, ec);
    fs::rename(current, previous, ec);
  }
  append_line(current, line);
  return text;
}

}  // namespace tw::app_core
