/*
 * Derives the Codex home folder and a read-only SQLite connection from an environment value, and
 * checks thread ids character by character. A failure stored as the home is passed on before any
 * path is built.
 */
#include "desktop/codex_reader/detail/codex_home.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sys/stat.h>

#include <string>

namespace tw::codex {

Result<std::filesystem::path> codex_home_dir(const CodexEnvironment& environment) { return environment.home; }

Result<std::unique_ptr<SQLite::Database>> open_codex_state_database(const CodexEnvironment& environment) {
  const auto& home = environment.home;
  if (!home) return fail(home.error());
  const std::filesystem::path path = *home / kStateDatabaseName;
  struct stat st {};
  // Runs before SQLite is involved, so an absent file gets a message with its path instead of
  // SQLite's open error.
  if (::stat(path.c_str(), &st) != 0) return fail("未找到 CodeX 状态库：" + path.string());
  try {
    // Read-only and never created; Codex keeps its rows in the write-ahead log, which a read-only
    // connection reads through the shared-memory file beside it.
    return std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY, 5000);
  } catch (const SQLite::Exception& e) {
    return fail(std::string("打开 CodeX 状态库失败：") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("打开 CodeX 状态库失败：") + e.what());
  }
}

Status validate_codex_thread_id(std::string_view id) {
  for (const char c : id) {
    // Explicit ranges ignore the locale, and the bytes of non-ASCII UTF-8 text fall outside them
    // whether char is signed or not.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return fail(std::string(kThreadIdInvalid));
  }
  return {};
}

}  // namespace tw::codex
