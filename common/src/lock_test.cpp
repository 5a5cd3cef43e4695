#include "common/lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(Guarded, HolderUnwindingPoisonsTheValue) {
  Guarded<std::vector<int>> g;
  {
    auto l = g.lock();
    ASSERT_TRUE(l);
    (*l)->push_back(1);
  }
  EXPECT_FALSE(g.poisoned());
  try {
    auto l = g.lock();
    ASSERT_TRUE(l);
    (*l)->push_back(2);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  EXPECT_FALSE(g.lock());
  EXPECT_FALSE(g.lock());  // stays poisoned
  // The few callers that go on regardless still see the half-changed value.
  auto l = g.lock_ignoring_poison();
  EXPECT_EQ(l->size(), 2u);
}

// Taking and releasing the lock normally inside a destructor that runs during unwinding is not a
// failure of that holder.
struct UsesLockWhileUnwinding {
  Guarded<int>* g;
  ~UsesLockWhileUnwinding() {
    auto l = g->lock();
    if (l) ++**l;
  }
};

TEST(Guarded, LockTakenDuringUnrelatedUnwindingDoesNotPoison) {
  Guarded<int> g(0);
  try {
    UsesLockWhileUnwinding user{&g};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(**g.lock(), 1);
}

TEST(Guarded, PoisonIsSeenByEveryThread) {
  Guarded<std::string> g("x");
  std::thread t([&] {
    try {
      auto l = g.lock();
      throw 1;
    } catch (int) {
    }
  });
  t.join();
  EXPECT_TRUE(g.poisoned());
  std::thread t2([&] { EXPECT_FALSE(g.lock()); });
  t2.join();

  Guarded<int> counter(0);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) ++**counter.lock();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(**counter.lock(), 4000);
  counter.poison();
  EXPECT_FALSE(counter.lock());
}

}  // namespace
}  // namespace tw
