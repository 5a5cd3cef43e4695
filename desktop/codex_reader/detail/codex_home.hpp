#pragma once
// Codex's state database, opened read-only.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "desktop/codex_reader/codex_reader.hpp"

namespace SQLite {
class Database;
}

namespace tw::codex {

inline constexpr std::string_view kStateDatabaseName = "state_5.sqlite";

// A read-only connection to Codex's state database that waits up to 5 s for Codex's locks. The
// file is never created or written; the caller owns and drops the connection.
Result<std::unique_ptr<SQLite::Database>> open_codex_state_database(const CodexEnvironment& environment);

}  // namespace tw::codex
