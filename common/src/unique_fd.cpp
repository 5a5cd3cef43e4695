#include "common/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace tw {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) {
    const int saved = errno;
    // Linux releases the descriptor even when close reports EINTR; retrying could close another.
    ::close(old);
    errno = saved;
  }
}

int UniqueFd::close() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  return ::close(old);
}

}  // namespace tw
