/*
 * Runs the claim, the question and the serving thread against real lock files and sockets in
 * temporary folders. One process can play both starts, because flock conflicts between separately
 * opened descriptors even within a process. Where a server thread answers, the system clock is
 * used; the wait for a silent holder runs on a manual clock, which also tells how long was slept.
 */
#include "desktop/shell/second_start.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running instance on `dir`: its claim, and the thread that answers second starts.
class Running {
 public:
  Running(const fs::path& dir, SecondStartAnswer answer) {
    auto claimed = claim_instance(dir);
    EXPECT_TRUE(claimed.has_value() && claimed->has_value()) << testing::error_of(claimed);
    // ASSERT macros return from the function and cannot be used in a constructor, hence the
    // explicit return. No thread is started then, and asked() stays 0.
    if (!claimed || !*claimed) return;
    lock_ = std::move((*claimed)->lock);
    // The thread owns the listener, and `mutable` lets the lambda move it on. The inner lambda may
    // capture by reference because serve_second_starts returns before this frame ends.
    server_ = std::jthread([this, listener = std::move((*claimed)->listener), answer](std::stop_token stop) mutable {
      serve_second_starts(std::move(listener), [&] {
        ++asked_;
        return answer;
      }, stop);
    });
  }
  int asked() const { return asked_.load(); }

 private:
  // Released after the server thread has been joined, so the folder is never free while questions
  // are still being answered.
  UniqueFd lock_;
  std::atomic<int> asked_{0};
  std::jthread server_;  // stopped and joined first
};

TEST(SecondStart, TheSecondStartIsToldWhatTheRunningInstanceDid) {
  for (auto answer : {SecondStartAnswer::presented, SecondStartAnswer::headless}) {
    testing::TempDir dir;
    Running first(dir.path(), answer);
    auto again = claim_instance(dir.path());
    ASSERT_OK(again);
    EXPECT_FALSE(again->has_value()) << "the data folder is held";
    // Two rounds show that the server goes on after an answer and calls back once for each
    // question.
    for (int i = 1; i <= 2; ++i) {
      auto asked = ask_running_instance(dir.path(), system_clock(), 10s);
      ASSERT_OK(asked);
      EXPECT_EQ(asked->answer, answer);
      EXPECT_FALSE(asked->gone);
      // No race with the server thread: it counts before it sends the reply that the asker has
      // just read.
      EXPECT_EQ(first.asked(), i);
    }
    struct stat st{};
    ASSERT_EQ(::lstat((dir.path() / kInstanceSocketName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U) << "only this user may ask";
  }
}

TEST(SecondStart, WhatAnEarlierRunLeftIsNotTakenForARunningInstance) {
  testing::TempDir dir;
  // A socket file nobody listens on any more, and the lock file, as a run that was killed leaves them.
  {
    // Closing a bound socket does not remove its file, so the end of this block leaves a path that
    // refuses connections.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path() / kInstanceSocketName).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s.get(), 1), 0);
  }
  testing::write_file(dir.path() / kInstanceLockName, "");
  auto claimed = claim_instance(dir.path());
  ASSERT_OK(claimed);
  EXPECT_TRUE(claimed->has_value()) << "nobody holds the folder: this start is the first";
}

TEST(SecondStart, ALockHolderThatNeverAnswersEndsTheWaitAtTheLimitAndOneThatEndsLetsTheStartGoOn) {
  testing::TempDir dir;
  auto held = claim_instance(dir.path());
  ASSERT_OK(held);
  ASSERT_TRUE(held->has_value());
  // The holder is still starting: nothing listens on the socket yet.
  (*held)->listener.reset();
  ::unlink((dir.path() / kInstanceSocketName).c_str());
  ManualClock clock;
  auto asked = ask_running_instance(dir.path(), clock, 5s);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().text, "正在运行的 Tidewell 没有回应");
  // Each try finds no socket file and the lock still held. At 50 ms a pause, the 5 s limit takes
  // 100 pauses.
  EXPECT_GE(clock.slept(), 5s);

  // Destroying the claim closes the lock descriptor but leaves the lock file, so the next question
  // learns of the end from a successful flock, not from a missing file.
  held->reset();  // the holder ends
  auto after = ask_running_instance(dir.path(), clock, 5s);
  ASSERT_OK(after);
  EXPECT_TRUE(after->gone);
  EXPECT_FALSE(after->answer.has_value());
}

TEST(SecondStart, ADataFolderTooDeepForASocketAddressStillAnswers) {
  testing::TempDir root;
  // 150 characters exceed the 108 bytes of a socket address even before the socket's name is
  // added. The folders do not exist yet; the claim creates them, and both binding and connecting
  // then go through /proc/self/fd.
  fs::path deep = root.path();
  while (deep.string().size() < 150) deep /= "a-rather-long-folder-name";
  Running first(deep, SecondStartAnswer::presented);
  auto asked = ask_running_instance(deep, system_clock(), 10s);
  ASSERT_OK(asked);
  EXPECT_EQ(asked->answer, SecondStartAnswer::presented);
}

}  // namespace
}  // namespace tw::shell
