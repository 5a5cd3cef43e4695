#include "desktop/shell/process_helpers.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "desktop/app_core/app_core.hpp"

namespace tw::shell {

namespace fs = std::filesystem;

namespace {
// Every program gets a bound so a hung helper cannot block its caller for ever.
constexpr std::chrono::seconds kProgramTimeLimit{120};

std::string program_failure(const std::string& program, std::string_view detail) {
  return "执行 " + program + " 失败：" + std::string(detail);
}

// ---- which local files count as documents ----
//
// The default application is chosen by the file's type in the desktop's shared type database
// (shared-mime-info, through GIO, as the openers themselves resolve it), so the same database
// decides here: by the name and the first bytes the way the opener sees the file, and by the bytes
// alone the way a content-only opener would. Only types known to be passive documents open; an
// unknown type is refused rather than guessed at.

// Documents by their exact type. Script languages and every installer, package or launcher type
// are left out on purpose.
constexpr std::string_view kDocumentTypes[] = {
    "application/pdf", "application/rtf", "application/epub+zip",
    "application/vnd.oasis.opendocument.text", "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation", "application/vnd.oasis.opendocument.graphics",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
    "application/json", "application/xml", "application/x-yaml", "application/toml",
    "text/plain", "text/markdown", "text/csv", "text/tab-separated-values", "text/x-log", "text/xml",
    "text/css", "text/x-diff", "text/x-patch", "text/x-csrc", "text/x-chdr", "text/x-c++src", "text/x-c++hdr",
    "text/x-java", "text/x-go", "text/rust", "text/x-kotlin", "text/x-scala", "text/x-csharp",
    "text/vnd.trolltech.linguist", "text/x-cmake", "text/x-makefile", "text/x-tex",
};
// Pictures, sound and film open in viewers and players.
constexpr std::string_view kMediaFamilies[] = {"image/", "audio/", "video/"};
// What the bytes alone say of a file that has nothing more telling in it.
constexpr std::string_view kUntypedContent[] = {"application/octet-stream", "application/zip",
                                                "application/x-zerosize"};

constexpr std::size_t kSniffBytes = 4096;

std::string guess_type(const char* name, std::string_view head) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(name, reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  std::string out = type != nullptr ? type : "";
  g_free(type);
  return out;
}

bool is_document_type(std::string_view type) {
  return std::find(std::begin(kDocumentTypes), std::end(kDocumentTypes), type) != std::end(kDocumentTypes) ||
         std::any_of(std::begin(kMediaFamilies), std::end(kMediaFamilies),
                     [type](std::string_view family) { return type.starts_with(family); });
}

bool is_openable_document(const fs::path& file, std::string_view head) {
  const std::string by_name = guess_type(file.filename().c_str(), head);
  if (!is_document_type(by_name)) return false;
  // A program or script dressed in a document's name: the bytes say what it is.
  const std::string by_content = guess_type(nullptr, head);
  if (is_document_type(by_content)) return true;
  if (std::find(std::begin(kUntypedContent), std::end(kUntypedContent), by_content) != std::end(kUntypedContent)) {
    return true;
  }
  return g_content_type_is_a(by_content.c_str(), "text/plain") != FALSE &&
         g_content_type_is_a(by_content.c_str(), "application/x-executable") == FALSE;
}

// The first bytes of the file, as much as the type database looks at.
Result<std::string> read_head(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(process::errno_text(errno));
  std::string head(kSniffBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(process::errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace

Result<std::string> run_command_output(platform::ProgramRunner& runner, const std::string& program,
                                       const std::vector<std::string>& args) {
  platform::ProgramRequest request{program, args, kProgramTimeLimit, {}, {}, {}};
  auto run = runner.run(request);
  if (!run) return fail(program_failure(program, run.error().text));
  if (run->timed_out) return fail(program_failure(program, "超过执行时限"));
  if (!run->status.success()) return fail(program_failure(program, text::trim(text::sanitize_utf8(run->err))));
  return text::sanitize_utf8(run->out);
}

Result<std::string> run_osascript_inline(platform::ProgramRunner& runner, const std::string& script) {
  return run_command_output(runner, "osascript", {"-e", script});
}

Result<std::string> get_frontmost_app(platform::FrontApplication* front) {
  if (front == nullptr) return fail(kNoFrontApplicationReader);
  auto name = front->name();
  if (!name) return fail(std::string(kFrontApplicationReadFailed) + name.error().text);
  return std::string(text::trim(*name));
}

std::string normalize_target_app_name(std::string_view name) {
  auto t = text::trim(name);
  if (t.empty() || t == "Tarvik" || t == "tarvik" || t == "Tidewell") return {};
  return std::string(t);
}

Status open_application_bundle(platform::ProgramRunner& runner, std::string_view path) {
  std::string_view trimmed = text::trim(path);
  // "X.app/" names the same bundle as "X.app": judge the last component, not an empty one.
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto p = fs::path(std::string(trimmed));
  std::error_code ec;
  if (p.extension() != ".app" || !fs::exists(p, ec)) return fail("目标 APP 不存在或不是有效的 .app 应用");
  platform::ProgramRequest request{"open", {p.string()}, kProgramTimeLimit, {}, {}, {}};
  if (auto r = runner.start_detached(request); !r) return fail("打开 APP 失败：" + r.error().text);
  return {};
}

Status open_local_file_with_default_app(platform::ProgramRunner& runner, std::string_view window,
                                        std::string_view file_path) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  auto trimmed = text::trim(file_path);
  if (trimmed.empty()) return fail("文件路径不能为空");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail("文件不存在或无法访问：" + ec.message());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("只能打开本机文件，不能打开目录");
  // Opening an executable would run it: only documents are handed to the default application.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return fail("出于安全考虑，不能直接打开可执行文件或脚本");
  auto head = read_head(canonical);
  if (!head) return fail("文件不存在或无法访问：" + head.error().text);
  if (!is_openable_document(canonical, *head)) return fail("出于安全考虑，不能直接打开应用、脚本或安装包");
  // The canonical path is absolute, so it can never be read as an option of the opener.
  platform::ProgramRequest request{"open", {canonical.string()}, kProgramTimeLimit, {}, {}, {}};
  if (auto r = runner.start_detached(request); !r) return fail("打开文件失败：" + r.error().text);
  return {};
}

std::vector<ApplicationOption> list_applications_in(const std::vector<std::string>& roots) {
  std::vector<ApplicationOption> out;
  std::set<std::string> seen;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".app") continue;
      std::string path = text::sanitize_utf8(p.string());
      if (!seen.insert(path).second) continue;
      std::string stem = p.stem().string();
      out.push_back({text::is_valid_utf8(stem) ? stem : std::string("未知应用"), path});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ApplicationOption& a, const ApplicationOption& b) {
    auto la = text::to_lower(a.name), lb = text::to_lower(b.name);
    if (la != lb) return la < lb;
    return a.path < b.path;
  });
  return out;
}

Result<std::vector<ApplicationOption>> list_installed_applications(std::string_view window,
                                                                   const std::optional<fs::path>& home) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  std::vector<std::string> roots{"/Applications", "/System/Applications"};
  if (home) roots.push_back((*home / "Applications").string());
  return list_applications_in(roots);
}

}  // namespace tw::shell
