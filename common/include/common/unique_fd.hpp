#pragma once
// The one owner of a system descriptor: whoever holds it closes it, exactly once.

#include <utility>

namespace tw {

// Move-only. Closing on destruction or reset keeps errno as it was, so a caller that reads errno
// after a failed call is not misled by the clean-up that follows it.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Hands the descriptor over; the caller closes it (or gives it to something that will).
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (errno untouched) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and answers close's own result (0, or -1 with errno set), for writers that report a
  // failed close. Linux releases the descriptor even then, so it is never retried.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tw
