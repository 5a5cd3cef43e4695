#include "common/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/process.hpp"
#include "common/unique_fd.hpp"

namespace tw::files {
namespace {

std::string sys_text(int err) { return process::errno_text(err); }

int write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Not valid when the open failed; errno then tells why.
UniqueFd open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

fs::path lock_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  // "a/b/" and "a/b" name the same file.
  if (abs.has_parent_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

}  // namespace

std::mutex& path_lock(const fs::path& path) {
  // Never freed: a lock handed out must outlive every thread that may still take it, including
  // detached ones running during exit.
  static std::mutex* registry_mutex = new std::mutex;
  static auto* registry = new std::map<fs::path, std::unique_ptr<std::mutex>>;
  const fs::path key = lock_key(path);
  std::lock_guard<std::mutex> guard(*registry_mutex);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

fs::path temporary_path_of(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return folder / ("." + path.filename().string() + ".tmp");
}

namespace {

// The temporary file open, locked and emptied, and known to still be the file at its name: a writer
// that waited for the lock while another renamed the same file over the target must not write into
// the target itself. A leftover that is no plain file of its own (a link, a second name of another
// file) is removed and made anew.
UniqueFd open_temporary(const fs::path& temp, int& error) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) {
      if (errno == ELOOP && ::unlink(temp.c_str()) == 0) continue;
      error = errno;
      return {};
    }
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat held {};
    struct stat named {};
    const bool same = locked == 0 && ::fstat(fd.get(), &held) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (same && S_ISREG(held.st_mode) && held.st_nlink == 1) {
      if (::ftruncate(fd.get(), 0) == 0) return fd;
      error = errno;
      return {};
    }
    if (same) ::unlink(temp.c_str());
  }
  error = EEXIST;
  return {};
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view content, fs::perms mode) {
  return write_atomic(path, temporary_path_of(path), content, mode);
}

Status write_atomic(const fs::path& path, const fs::path& temp, std::string_view content, fs::perms mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(sys_text(EISDIR));

  // One fixed name per document, so that what a crash left behind is overwritten by the next save
  // instead of piling up. Writers of the same document in this process take turns on it; other
  // processes are kept out by the file lock.
  static std::mutex* registry_mutex = new std::mutex;
  static auto* registry = new std::map<fs::path, std::unique_ptr<std::mutex>>;
  std::mutex* turn = nullptr;
  {
    std::lock_guard<std::mutex> guard(*registry_mutex);
    auto& slot = (*registry)[lock_key(temp)];
    if (!slot) slot = std::make_unique<std::mutex>();
    turn = slot.get();
  }
  std::lock_guard<std::mutex> my_turn(*turn);

  int e = 0;
  UniqueFd fd = open_temporary(temp, e);
  if (!fd) return fail(sys_text(e));
  e = write_all(fd.get(), content);
  // The mode asked for, not one cut down by the umask.
  if (e == 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) e = errno;
  if (e == 0) e = fsync_retry(fd.get());
  // Renamed while the lock is held; closing the descriptor releases it.
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) ::unlink(temp.c_str());
  if (fd.close() != 0 && e == 0 && errno != EINTR) e = errno;
  if (e != 0) return fail(sys_text(e));
  // The rename is durable only once the folder's entry is on disk.
  if (UniqueFd dfd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    e = fsync_retry(dfd.get());
    dfd.reset();
    // Some file systems refuse fsync on folders; the file itself is already safe.
    if (e != 0 && e != EINVAL && e != ENOTSUP) return fail(sys_text(e));
  }
  return {};
}

void remove_leftover_temporaries(const fs::path& path, const fs::path& temp) {
  std::error_code ec;
  fs::remove(temp, ec);
  // Earlier saves named their temporary file ".<name>.tmp-" and 16 hexadecimal digits.
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
  }
}

void remove_leftover_temporaries(const fs::path& path) { remove_leftover_temporaries(path, temporary_path_of(path)); }

Result<std::string> read_all(const fs::path& path) {
  const UniqueFd fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(sys_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(sys_text(errno));
    }
  }
  return out;
}

Status create_exclusive(const fs::path& path, std::string_view content, fs::perms mode) {
  UniqueFd fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode) & 0777);
  if (!fd) return fail(sys_text(errno));
  int e = write_all(fd.get(), content);
  if (e == 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) e = errno;
  if (fd.close() != 0 && e == 0 && errno != EINTR) e = errno;
  if (e != 0) {
    // The file is ours (O_EXCL), so a half-written one is not left behind.
    ::unlink(path.c_str());
    return fail(sys_text(e));
  }
  return {};
}

Status create_private_dirs(const fs::path& path, fs::perms mode) {
  if (path.empty()) return fail(sys_text(ENOENT));
  // The usual case, a folder that is there already, costs one look instead of one per component.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path current;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    current /= part;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) {
      // mkdir's mode is cut by the umask; the folders we make get exactly the mode asked for.
      if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0) return fail(sys_text(errno));
      continue;
    }
    const int e = errno;
    if (e != EEXIST) return fail(sys_text(e));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return fail(sys_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(sys_text(ENOTDIR));
  }
  return {};
}

namespace {

// The mode with every bit beyond `allowed` taken away, when it had one.
std::optional<mode_t> narrowed_mode(const struct stat& st, mode_t allowed) {
  const mode_t now = st.st_mode & 07777;
  if ((now & ~allowed) == 0) return std::nullopt;
  return now & allowed;
}

}  // namespace

Status ensure_private_dirs(const fs::path& base, const fs::path& below, fs::perms mode) {
  if (base.empty() || below.is_absolute()) return fail(sys_text(EINVAL));
  const fs::path target = below.empty() ? base : base / below;
  if (auto made = create_private_dirs(target, mode); !made) return made;
  const auto allowed = static_cast<mode_t>(mode) & 07777;
  const auto narrow = [allowed](const fs::path& folder) -> Status {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(sys_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(sys_text(ENOTDIR));
    if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) return {};
    if (auto narrower = narrowed_mode(st, allowed); narrower && ::chmod(folder.c_str(), *narrower) != 0) {
      return fail(sys_text(errno));
    }
    return {};
  };
  fs::path current = base;
  if (auto r = narrow(current); !r) return r;
  for (const auto& part : below.lexically_normal()) {
    if (part.empty() || part == ".") continue;
    current /= part;
    if (auto r = narrow(current); !r) return r;
  }
  return {};
}

void narrow_file_to_owner(const fs::path& file) {
  // Through a path-only descriptor: closing one that really opened the file would drop every POSIX
  // lock this process holds on it, and SQLite's open connections keep theirs on these very files
  // (another process would then take the database as unused and reset its shared memory).
  const UniqueFd fd = open_retry(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (auto narrower = narrowed_mode(st, 0700)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    (void)::chmod(self.c_str(), *narrower);
  }
}

Status prepare_private_database(const fs::path& file) {
  if (const fs::path folder = file.parent_path(); !folder.empty()) {
    if (auto made = ensure_private_dirs(folder); !made) return made;
  }
  if (const UniqueFd created = open_retry(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    (void)::fchmod(created.get(), 0600);  // the mode asked for, not one cut down by the umask
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) narrow_file_to_owner(file.string() + suffix);
  return {};
}

Result<UniqueFd> open_private_log(const fs::path& path, bool truncate, fs::perms mode) {
  const auto allowed = static_cast<mode_t>(mode) & 0777;
  UniqueFd fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                           allowed);
  if (!fd) return fail(sys_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(sys_text(EINVAL));
  if (auto narrower = narrowed_mode(st, allowed); narrower && ::fchmod(fd.get(), *narrower) != 0) {
    return fail(sys_text(errno));
  }
  return fd;
}

}  // namespace tw::files
