#include "desktop/sidecar/detail/process_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "common/files.hpp"
#include "common/unique_fd.hpp"

namespace tw::sidecar {

namespace {

// Serialises preparation, rotation and every append, so that the two drains never rotate at once.
std::mutex& process_log_write_lock() {
  static std::mutex lock;
  return lock;
}

std::string system_text(int err) { return process::errno_text(err); }

// Nothing there is success.
Status remove_backup(const fs::path& backup) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    return fail("清理 sidecar 启动兜底日志备份失败：" + system_text(errno));
  }
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void drain_pipe(UniqueFd fd, const fs::path& path) {
  char buffer[kProcessLogChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failed append loses this chunk only. The drain goes on reading, or the child would stall
    // on a full pipe (and, once we closed it, lose every later line of that stream).
    try {
      (void)append_process_log_chunk(path, std::string_view(buffer, static_cast<std::size_t>(n)));
    } catch (const std::exception&) {
    }
  }
  fd.reset();
}

}  // namespace

fs::path process_log_backup_path(const fs::path& log) {
  fs::path backup = log;
  backup.replace_extension("log.1");
  return backup;
}

Status prepare_process_log(const fs::path& path) {
  std::lock_guard lk(process_log_write_lock());
  if (auto r = remove_backup(process_log_backup_path(path)); !r) return r;
  // The child's output may name the user's texts and paths: the copy is the user's alone.
  if (auto emptied = files::open_private_log(path, /*truncate=*/true); !emptied) {
    return fail("初始化 sidecar 启动兜底日志失败：" + emptied.error().text);
  }
  return {};
}

Status append_process_log_chunk(const fs::path& path, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > kProcessLogChunkBytes) return fail("sidecar 启动兜底日志单次写入超过 4 KiB");
  std::lock_guard lk(process_log_write_lock());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + bytes.size() > kProcessLogMaxBytes) {
    const fs::path backup = process_log_backup_path(path);
    if (auto r = remove_backup(backup); !r) return r;
    if (::rename(path.c_str(), backup.c_str()) != 0) return fail("轮转 sidecar 启动兜底日志失败：" + system_text(errno));
  }
  auto opened = files::open_private_log(path);
  if (!opened) return fail("打开 sidecar 启动兜底日志失败：" + opened.error().text);
  UniqueFd fd = std::move(*opened);
  const bool written = write_all(fd.get(), bytes);
  const int err = errno;
  fd.reset();
  if (!written) return fail("写入 sidecar 启动兜底日志失败：" + system_text(err));
  return {};
}

Status start_process_log_drains(process::Child& child, const fs::path& path, std::vector<DrainThread>& drains) {
  if (child.stdout_fd() < 0) return fail("sidecar stdout 管道不可用");
  if (child.stderr_fd() < 0) {
    child.release_stdout().reset();
    return fail("sidecar stderr 管道不可用");
  }
  UniqueFd fds[2] = {child.release_stdout(), child.release_stderr()};
  for (std::size_t i = 0; i < 2; ++i) {
    DrainThread drain;
    // A thread that cannot start drops the descriptor it was given, which closes it; the ones
    // not handed out yet close on the return.
    try {
      drain.thread = std::thread([fd = std::move(fds[i]), path, abnormal = drain.abnormal]() mutable {
        try {
          drain_pipe(std::move(fd), path);
        } catch (...) {
          abnormal->store(true);
        }
      });
    } catch (const std::system_error& e) {
      return fail(std::string("启动 sidecar 兜底日志线程失败：") + e.what());
    }
    drains.push_back(std::move(drain));
  }
  return {};
}

Status join_process_log_threads(std::vector<DrainThread>& handles) {
  while (!handles.empty()) {
    DrainThread drain = std::move(handles.back());
    handles.pop_back();
    if (drain.thread.joinable()) drain.thread.join();
    if (drain.abnormal->load()) {
      // The rest is dropped without waiting, as the caller would drop them.
      for (auto& rest : handles) {
        if (rest.thread.joinable()) rest.thread.detach();
      }
      handles.clear();
      return fail("sidecar 启动兜底日志线程异常退出");
    }
  }
  return {};
}

}  // namespace tw::sidecar
