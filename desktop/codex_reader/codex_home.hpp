#pragma once
// Codex's home folder, its state database (opened read-only) and the character set of thread ids.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "desktop/codex_reader/environment.hpp"

namespace SQLite {
class Database;
}

namespace tw::codex {

inline constexpr std::string_view kStateDatabaseName = "state_5.sqlite";
inline constexpr std::string_view kThreadIdInvalid = "会话 ID 包含不支持的字符";

// The home folder the environment was built with (codex_home_from's rule), or its failure.
Result<std::filesystem::path> codex_home_dir(const CodexEnvironment& environment);

// A read-only connection to Codex's state database that waits up to 5 s for Codex's locks. The
// file is never created or written; the caller owns and drops the connection.
Result<std::unique_ptr<SQLite::Database>> open_codex_state_database(const CodexEnvironment& environment);

// ASCII letters, digits, "-" and "_" only; the empty id passes.
Status validate_codex_thread_id(std::string_view id);

}  // namespace tw::codex
