#pragma once
// The gates of the paid model routes: a sliding one-minute window per client in memory, a daily
// quota per client and UTC day in SQLite (run on a worker thread over long-lived connections), and
// one semaphore for the concurrent model calls of all clients.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "sidecar_service/app/errors.hpp"

namespace tw::sidecar_service {

class QuotaStore;

// A lock for coroutines that all run on one thread: waiters are served in order.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  boost::asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

class ClientRateLimiter {
 public:
  // What an accepted request took, so that a later refusal can give it back.
  struct Admission {
    std::string client_id;
    std::chrono::steady_clock::time_point at;
    std::string quota_date;
  };

  // Creates the folder and the table of the quota database. The error is a short reason.
  static Result<std::unique_ptr<ClientRateLimiter>> open(boost::asio::any_io_executor loop,
                                                         boost::asio::thread_pool& blocking, std::int64_t per_minute,
                                                         std::int64_t daily_quota, std::string database_file,
                                                         const Clock& clock = system_clock());

  boost::asio::awaitable<ApiResult<Admission>> check(std::string client_id);
  // Removes the request from the window and its unit from the day's count.
  boost::asio::awaitable<void> give_back(Admission admission);

 private:
  struct ClientState {
    explicit ClientState(boost::asio::any_io_executor ex) : lock(std::move(ex)) {}
    AsyncMutex lock;
    std::deque<std::chrono::steady_clock::time_point> accepted;
  };
  ClientRateLimiter(boost::asio::any_io_executor loop, boost::asio::thread_pool& blocking, std::int64_t per_minute,
                    std::int64_t daily_quota, std::shared_ptr<QuotaStore> store, const Clock& clock)
      : loop_(std::move(loop)), blocking_(blocking), per_minute_(per_minute), daily_quota_(daily_quota),
        store_(std::move(store)), clock_(clock) {}
  ClientState& state_of(const std::string& client_id);

  boost::asio::any_io_executor loop_;
  boost::asio::thread_pool& blocking_;
  std::int64_t per_minute_;
  std::int64_t daily_quota_;
  // Shared with the work in flight on the pool, which may finish after the limiter is gone.
  std::shared_ptr<QuotaStore> store_;
  const Clock& clock_;
  std::map<std::string, std::unique_ptr<ClientState>> clients_;
};

// The concurrency semaphore. A permit is given back when its holder is destroyed.
class ConcurrencyGate {
 public:
  ConcurrencyGate(boost::asio::any_io_executor ex, std::int64_t permits) : ex_(std::move(ex)), free_(permits) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(ConcurrencyGate* g) : gate_(g) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->release_one();
    }

   private:
    ConcurrencyGate* gate_ = nullptr;
  };

  // 429 CONCURRENCY_LIMIT when no permit is free within `wait`.
  boost::asio::awaitable<ApiResult<Permit>> acquire(std::chrono::steady_clock::duration wait);
  std::int64_t available() const { return free_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void release_one();
  boost::asio::any_io_executor ex_;
  std::int64_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The limits of a model route in their order: window and quota, then the concurrency slot; a
// request refused for concurrency gives back the window slot and the quota it took.
boost::asio::awaitable<ApiResult<ConcurrencyGate::Permit>> pass_client_limits(ClientRateLimiter& limiter,
                                                                             ConcurrencyGate& gate,
                                                                             std::string client_id,
                                                                             std::chrono::steady_clock::duration wait);

}  // namespace tw::sidecar_service
