/*
 * Checks descriptor ownership on real `/dev/null` descriptors, asking the kernel whether a number
 * is still open after resets, moves, release and close. It also checks that `errno` survives an
 * implicit close and that an empty holder is harmless to close.
 */
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace tw {
namespace {

// F_GETFD changes nothing and fails for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

UniqueFd open_null() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(UniqueFd, ClosesWhatItHoldsExactlyWhenOwnershipEnds) {
  struct Case {
    const char* name;
    // Does something to `held`, which starts out owning `fd`; answers whether `fd` must still be open.
    bool (*act)(UniqueFd& held, int fd);
  };
  const Case cases[] = {
      {"kept", [](UniqueFd&, int) { return true; }},
      {"reset", [](UniqueFd& held, int) { held.reset(); return false; }},
      {"reset to itself", [](UniqueFd& held, int fd) { held.reset(fd); return true; }},
      {"moved out", [](UniqueFd& held, int) {
         // Static, so the descriptor outlives this function; a local taker would close it on
         // return.
         static UniqueFd taker;
         taker = std::move(held);
         return true;
       }},
      {"overwritten by a move", [](UniqueFd& held, int) { held = open_null(); return false; }},
      {"assigned to itself", [](UniqueFd& held, int) {
         UniqueFd& same = held;
         held = std::move(same);
         return true;
       }},
      {"closed", [](UniqueFd& held, int) { EXPECT_EQ(held.close(), 0); return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd held = open_null();
    ASSERT_TRUE(held.valid());
    // Remembered separately, since `held` may no longer know the number after the action.
    const int fd = held.get();
    EXPECT_EQ(is_open(fd), c.act(held, fd));
  }
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  int fd = -1;
  {
    UniqueFd held = open_null();
    fd = held.release();
    EXPECT_FALSE(held);
    EXPECT_EQ(held.get(), -1);
  }
  EXPECT_TRUE(is_open(fd));
  // Takes the released descriptor back so that it is closed at the end of the test.
  UniqueFd again(fd);
}

TEST(UniqueFd, ClosingLeavesErrnoOfTheFailedCallBefore) {
  UniqueFd held = open_null();
  errno = ENOSPC;
  held.reset();
  EXPECT_EQ(errno, ENOSPC);
  {
    // The destructor runs at the closing brace, after `errno` is set, and has to leave it as it
    // was.
    UniqueFd dropped = open_null();
    errno = EACCES;
  }
  EXPECT_EQ(errno, EACCES);
}

TEST(UniqueFd, EmptyOneClosesNothing) {
  UniqueFd empty;
  EXPECT_FALSE(empty);
  // With nothing held, closing reports success.
  EXPECT_EQ(empty.close(), 0);
  empty.reset();
  EXPECT_EQ(empty.get(), -1);
}

}  // namespace
}  // namespace tw
