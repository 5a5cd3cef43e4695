#pragma once
// Files the system rewrites or creates for the user.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tw::files {

namespace fs = std::filesystem;

// One process-wide mutex per path (normalised lexically), for read-change-write of a document.
std::mutex& path_lock(const fs::path& path);

// Writes temp file beside the target, fsync, rename, fsync of the folder. The error is the system's
// text. The temporary file has one fixed name per document (see temporary_path_of), so the next
// save overwrites what an interrupted one left; a failed write removes it.
Status write_atomic(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644));
// The same through a temporary file of the caller's naming (a document whose format names it).
Status write_atomic(const fs::path& path, const fs::path& temp, std::string_view content,
                    fs::perms mode = fs::perms(0644));
// ".<name>.tmp" beside the document.
fs::path temporary_path_of(const fs::path& path);
// Removes what interrupted saves of the document left: its temporary file and the ones of the
// random names that earlier saves used. For the start, before the document is first written.
void remove_leftover_temporaries(const fs::path& path);
void remove_leftover_temporaries(const fs::path& path, const fs::path& temp);

// Reads a whole file; the error is the system's text.
Result<std::string> read_all(const fs::path& path);

// Creates a new file with O_EXCL|O_NOFOLLOW and the given mode and writes the content.
Status create_exclusive(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0600));

// Creates the folder and its parents with the given mode for the folders it creates.
Status create_private_dirs(const fs::path& path, fs::perms mode = fs::perms(0700));

// Makes the folder `base / below` (`below` relative): `base` and every folder under it down to the
// target end up with no bit beyond `mode`, created so or narrowed when they exist; folders above
// `base` are only created, with `mode`, when missing. User data lives there: a folder that others
// could read or enter is not used. A folder of another user's, or a shared one (sticky, as /tmp),
// is never narrowed: it is not ours to close.
Status ensure_private_dirs(const fs::path& base, const fs::path& below = {}, fs::perms mode = fs::perms(0700));

// Takes group and other access away from an existing regular file, never through a link in its
// place; the owner's bits stay, so a file made read-only stays so. Best effort.
void narrow_file_to_owner(const fs::path& file);

// Makes `file` a private SQLite database before SQLite opens it: its folder made with
// `ensure_private_dirs`, the missing file created empty with mode 0600 (SQLite takes an empty file
// as a new database and gives the "-wal" and "-shm" files it creates the database file's mode), and
// the file and its "-wal", "-shm" and "-journal" companions narrowed to their owner when they
// exist. Fails only when the folder cannot be made; whatever else keeps the file from being used
// is for SQLite's own open to report.
Status prepare_private_database(const fs::path& file);

// Opens a log or diagnostics file for appending, or emptied with `truncate`: never through a
// symbolic link, close-on-exec, created with `mode` and an existing file narrowed to it before
// anything is written.
Result<UniqueFd> open_private_log(const fs::path& path, bool truncate = false, fs::perms mode = fs::perms(0600));

}  // namespace tw::files
