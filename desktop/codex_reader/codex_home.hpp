#pragma once
// Codex's home folder, its state database (opened read-only) and the character set of thread ids.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace SQLite {
class Database;
}

namespace tw::codex {

inline constexpr std::string_view kStateDatabaseName = "state_5.sqlite";
inline constexpr std::string_view kThreadIdInvalid = "会话 ID 包含不支持的字符";

// CODEX_HOME (trimmed) when set and not blank, else $HOME/.codex. The folder is not checked.
Result<std::filesystem::path> codex_home_dir();

// A read-only connection to Codex's state database that waits up to 5 s for Codex's locks. The
// file is never created or written; the caller owns and drops the connection.
Result<std::unique_ptr<SQLite::Database>> open_codex_state_database();

// ASCII letters, digits, "-" and "_" only; the empty id passes.
Status validate_codex_thread_id(std::string_view id);

}  // namespace tw::codex
