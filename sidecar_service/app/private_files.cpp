#include "sidecar_service/app/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace tw::sidecar_service {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

// Narrows an existing file to 0600 without following a link in its place.
void narrow_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) != kPrivateFile) (void)::fchmod(fd.get(), kPrivateFile);
}

}  // namespace

Status make_private_folder_for(const std::string& file) {
  const fs::path parent = fs::path(file).parent_path();
  if (parent.empty()) return {};
  // Each missing folder is made here, from the top down, so that none exists with a wider mode.
  fs::path at;
  for (const auto& part : parent) {
    at /= part;
    if (::mkdir(at.c_str(), kPrivateFolder) != 0 && errno != EEXIST) return fail("文件夹无法创建");
  }
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("文件夹无法打开");
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail("文件夹无法打开");
  const bool own = st.st_uid == ::geteuid();
  const bool shared = (st.st_mode & S_ISVTX) != 0;
  if (own && !shared && (st.st_mode & 07777) != kPrivateFolder) (void)::fchmod(dir.get(), kPrivateFolder);
  return {};
}

Status prepare_private_database(const std::string& file) {
  if (auto ok = make_private_folder_for(file); !ok) return ok;
  const UniqueFd created(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kPrivateFile));
  (void)created;  // a file that cannot be made here is reported by SQLite's own open
  narrow_file(file);
  for (const std::string_view suffix : {"-wal", "-shm", "-journal"}) narrow_file(file + std::string(suffix));
  return {};
}

UniqueFd open_private_log(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivateFile));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if ((st.st_mode & 07777) != kPrivateFile && ::fchmod(fd.get(), kPrivateFile) != 0) return {};
  return fd;
}

}  // namespace tw::sidecar_service
