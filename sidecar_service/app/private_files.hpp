#pragma once
// The service's own files (the token and quota databases, its log) hold credentials' digests,
// client names and request paths: readable by the service's user only.

#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tw::sidecar_service {

// Creates the missing folders above `file` with mode 0700 and narrows the folder holding it to
// 0700 when it is the service user's own and not a shared (sticky) folder such as /tmp. Fails when
// a folder cannot be created.
Status make_private_folder_for(const std::string& file);

// Makes `file` a private SQLite database before SQLite opens it: its folder as above, the file
// created 0600 when missing, and the file and its "-wal", "-shm" and "-journal" companions narrowed
// to 0600 when they exist. Symbolic links are never followed. SQLite gives the companions it creates
// later the database file's mode.
Status prepare_private_database(const std::string& file);

// Opens a log for appending: created 0600, an existing file narrowed to 0600, never through a
// symbolic link.
UniqueFd open_private_log(const std::string& path);

}  // namespace tw::sidecar_service
