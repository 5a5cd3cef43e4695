/*
 * Drives the limiter and the concurrency gate as a route would, on the test's own thread: each
 * coroutine is spawned on the fixture's loop, the loop runs until it has no work left, and the
 * result comes back through a future. The limiter reads its time from the fixture's fields, so a
 * test moves its window or UTC day by assigning them, while the gate's waits take real time.
 * Counts are checked in the SQLite file itself through a separate connection, not through the
 * limiter.
 */
#include "sidecar_service/app/rate_limit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "tests/support/test_support.hpp"

namespace tw::sidecar_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  // A loop that has run out of work stays stopped; without the restart the next run() would return
  // at once and f.get() would block forever.
  io.restart();
  io.run();
  return f.get();
}

// An absent header gives an empty string, so a comparison with a number of seconds fails instead
// of throwing.
std::string retry_after(const ApiError& e) {
  for (const auto& [k, v] : e.headers) {
    if (k == "Retry-After") return v;
  }
  return {};
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Adds up every day's row of the client. SUM over no rows is NULL, which COALESCE turns into 0.
std::int64_t count_in(const std::string& file, const std::string& client) {
  SQLite::Database db(file);
  SQLite::Statement q(db, "SELECT COALESCE(SUM(request_count), 0) FROM client_daily_usage WHERE client_id = ?");
  q.bind(1, client);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Reads the fixture's two times, which the tests set directly.
class FieldClock final : public tw::Clock {
 public:
  // Keeps references, not copies: an assignment to the fixture's times is seen by the next
  // reading.
  FieldClock(const TimePoint& mono, const std::chrono::system_clock::time_point& wall) : mono_(mono), wall_(wall) {}
  TimePoint now() const override { return mono_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  void sleep_for(Duration) const override {}

 private:
  const TimePoint& mono_;
  const std::chrono::system_clock::time_point& wall_;
};

class Limits : public ::testing::Test {
 protected:
  std::unique_ptr<ClientRateLimiter> make(std::int64_t per_minute, std::int64_t quota) {
    auto l = ClientRateLimiter::open(io_.get_executor(), pool_, per_minute, quota, file_, clock_);
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
  ApiResult<ClientRateLimiter::Admission> check(ClientRateLimiter& l, const std::string& client) {
    return run(io_, l.check(client));
  }
  asio::io_context io_;
  asio::thread_pool pool_{2};
  tw::testing::TempDir dir_;
  // Nothing in the fixture creates "sub", so opening the limiter has to.
  std::string file_ = (dir_ / "sub/quota.sqlite3").string();
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::system_clock::time_point wall_ = utc(2026, 8, 12, 10, 0, 0);
  // Declared after the two times because it binds references to them.
  FieldClock clock_{mono_, wall_};
};

TEST_F(Limits, SlidingWindowRefusesPastItsLimitPerClient) {
  auto l = make(3, 1000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(check(*l, "token_a").has_value());
    mono_ += 10s;
  }
  auto refused = check(*l, "token_a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().code, "RATE_LIMIT");
  EXPECT_EQ(refused.error().message, "调用频率超过限制。");
  EXPECT_EQ(retry_after(refused.error()), "30");  // the oldest leaves the window 30 s from now
  // Another client has a window of its own and is not held up by token_a's.
  EXPECT_TRUE(check(*l, "internal-origin").has_value());
  EXPECT_EQ(count_in(file_, "token_a"), 3);  // the refusal took no quota
  // The clock now stands 60 s after the first request: an entry exactly one minute old no longer
  // counts.
  mono_ += 30s;
  EXPECT_TRUE(check(*l, "token_a").has_value());
}

TEST_F(Limits, DailyQuotaByUtcDayPersistsAcrossRestarts) {
  {
    auto l = make(100, 2);
    EXPECT_TRUE(check(*l, "c").has_value());
  }
  auto l = make(100, 2);  // a restart: the window is new, the count continues
  EXPECT_TRUE(check(*l, "c").has_value());
  // Thirty seconds before UTC midnight, hence the Retry-After of 30 below. The count is already 2
  // of 2, one from before the restart and one after it.
  wall_ = utc(2026, 8, 12, 23, 59, 30);
  auto refused = check(*l, "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "DAILY_QUOTA_EXCEEDED");
  EXPECT_EQ(refused.error().message, "UTC 当日调用额度已耗尽。");
  EXPECT_EQ(retry_after(refused.error()), "30");
  wall_ = utc(2026, 8, 13, 0, 0, 1);
  EXPECT_TRUE(check(*l, "c").has_value());
}

// With two requests a minute allowed, the third call would answer RATE_LIMIT if the failed ones
// had kept their window slots; all three must be 503.
TEST_F(Limits, UnusableQuotaStoreRefusesWithoutCounting) {
  auto l = make(2, 100);
  std::filesystem::remove(file_);
  // Replaced only after the limiter has opened, so opening succeeds and the failure falls on the
  // requests. The bytes have no SQLite header.
  tw::testing::write_file(file_, std::string(8192, 'q'));
  for (int i = 0; i < 3; ++i) {
    auto r = check(*l, "c");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().code, "QUOTA_STORE_UNAVAILABLE");
    EXPECT_EQ(retry_after(r.error()), "5");
  }
}

TEST_F(Limits, ConcurrentClientsLoseNoUpdateOnTheSharedStore) {
  auto l = make(1000, 1000);
  const std::vector<std::string> clients{"token_a", "token_b", "token_c", "internal-origin"};
  std::vector<std::future<ApiResult<ClientRateLimiter::Admission>>> all;
  for (int i = 0; i < 25; ++i) {
    // All 100 checks are queued before the loop runs, so they overlap wherever they suspend; a
    // lost update would leave some client below 25.
    for (const auto& c : clients) all.push_back(asio::co_spawn(io_, l->check(c), asio::use_future));
  }
  io_.run();
  for (auto& f : all) EXPECT_TRUE(f.get().has_value());
  for (const auto& c : clients) EXPECT_EQ(count_in(file_, c), 25) << c;
}

TEST_F(Limits, CountsWrittenThroughAnotherConnectionAreSeen) {
  auto l = make(100, 3);
  ASSERT_TRUE(check(*l, "c").has_value());
  {
    SQLite::Database other(file_, SQLite::OPEN_READWRITE);
    // The limiter itself has counted one request of three. Only a count read from the file again
    // can refuse the next one.
    other.exec("UPDATE client_daily_usage SET request_count = 3 WHERE client_id = 'c'");
  }
  auto refused = check(*l, "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "DAILY_QUOTA_EXCEEDED");
  EXPECT_EQ(count_in(file_, "c"), 3);
}

TEST_F(Limits, QuotaFileReplacedWhileRunningIsWrittenAnew) {
  auto l = make(100, 100);
  ASSERT_TRUE(check(*l, "c").has_value());
  ASSERT_TRUE(check(*l, "c").has_value());
  // The side files of SQLite's write-ahead log go too, so none is left beside the new database.
  // Removing a file that does not exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_ + suffix);
  {
    SQLite::Database fresh(file_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    fresh.exec(
        "CREATE TABLE client_daily_usage (client_id TEXT NOT NULL, quota_date TEXT NOT NULL,"
        " request_count INTEGER NOT NULL, PRIMARY KEY (client_id, quota_date))");
  }
  // On POSIX systems a deleted file stays usable through an open handle: a stale one would raise
  // the old count to 3 and leave the new table empty.
  ASSERT_TRUE(check(*l, "c").has_value());
  EXPECT_EQ(count_in(file_, "c"), 1);  // not the old count carried on through a stale handle
  // This time no file takes its place, and the request is refused.
  std::filesystem::remove(file_);
  auto gone = check(*l, "c");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "QUOTA_STORE_UNAVAILABLE");
}

TEST_F(Limits, ConcurrencyRefusalGivesBackWindowSlotAndQuota) {
  auto l = make(2, 100);
  ConcurrencyGate gate(io_.get_executor(), 1);
  // The result keeps the only permit after the coroutine has ended, so the next request has to
  // wait in vain.
  auto held = run(io_, pass_client_limits(*l, gate, "c", 50ms));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(gate.available(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = run(io_, pass_client_limits(*l, gate, "c", 100ms));
  ASSERT_FALSE(refused.has_value());
  // Measured on the real clock, since the gate waits on a timer and not on the fixture's times.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().code, "CONCURRENCY_LIMIT");
  EXPECT_EQ(refused.error().message, "服务繁忙，请稍后重试。");
  EXPECT_EQ(retry_after(refused.error()), "1");
  EXPECT_EQ(count_in(file_, "c"), 1);
  // The window still has room for exactly one more: the refused request left nothing behind.
  held->release();
  EXPECT_EQ(gate.available(), 1);
  auto second = run(io_, pass_client_limits(*l, gate, "c", 50ms));
  EXPECT_TRUE(second.has_value());
  second->release();
  // The held and the second request fill the window of two, and the fixture's clock has not moved,
  // so neither has aged out.
  EXPECT_FALSE(check(*l, "c").has_value());
}

TEST_F(Limits, WaitingRequestGetsThePermitOfOneThatEnds) {
  ConcurrencyGate gate(io_.get_executor(), 1);
  auto first = std::make_shared<ConcurrencyGate::Permit>();
  // Takes what it needs as parameters, which are copied into the coroutine's frame; captures would
  // live in the lambda object instead.
  auto task = [](ConcurrencyGate* g, std::shared_ptr<ConcurrencyGate::Permit> hold) -> asio::awaitable<bool> {
    auto a = co_await g->acquire(1s);
    if (!a) co_return false;
    *hold = std::move(*a);
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(50ms);
    co_await t.async_wait(tw::use_nothrow);
    // Comes about 50 ms into the other request's wait of one second, so that one must get the
    // permit and not time out.
    hold->release();
    co_return true;
  };
  auto f1 = asio::co_spawn(io_, task(&gate, first), asio::use_future);
  auto f2 = asio::co_spawn(io_, gate.acquire(1s), asio::use_future);
  io_.run();
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get().has_value());
  // The second permit lived in the temporary result of f2.get() and was given back at the end of
  // that statement.
  EXPECT_EQ(gate.available(), 1);
}

}  // namespace
}  // namespace tw::sidecar_service
