#pragma once
// A mutex-guarded value that remembers a holder that unwound while holding it. Later lockers get a
// failure instead of possibly half-changed data, so callers answer "…状态锁已损坏".

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tw {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)),
                              exceptions_(o.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* g) : owner_(g), lk_(g->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Nothing when the value was poisoned by an earlier holder.
  std::optional<Lock> lock() {
    Lock l(this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }
  // Takes the lock whatever its state, for the few callers that go on regardless.
  Lock lock_ignoring_poison() { return Lock(this); }
  bool poisoned() const { return poisoned_.load(); }
  // For tests and for code that must simulate a holder failing.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tw
