#pragma once
// The application's threads: a bounded pool for work that blocks, named service threads, and the
// one stop signal that their waits observe. The stop sequence signals first, then joins every
// thread, so that the objects the threads use can be destroyed after it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace tw::framework {

struct ExecutorSettings {
  // At most this many pool threads; further work waits for one of them.
  std::size_t blocking_threads = 64;
};

// Told of a piece of work that ended by throwing. The work is over; its thread goes on (a pool
// thread takes the next item, a service thread ends as if its body had returned).
class WorkFailureSink {
 public:
  virtual ~WorkFailureSink() = default;
  // `work`: the service thread's name, or "blocking pool"; `what`: the exception's description.
  // Called on the thread that ran the work; must not throw.
  virtual void work_failed(std::string_view work, std::string_view what) noexcept = 0;
};

inline constexpr std::string_view kBlockingPoolWork = "blocking pool";

// A clock whose waits end as soon as the stop signal is given.
class StoppingClock final : public Clock {
 public:
  StoppingClock(const Clock& base, std::stop_token stop) : base_(base), stop_(std::move(stop)) {}
  TimePoint now() const override { return base_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return base_.wall_now(); }
  void sleep_for(Duration d) const override { (void)base_.wait_for(d, stop_); }
  bool wait_for(Duration d, const std::stop_token& stop) const override;
  bool stop_requested() const override { return stop_.stop_requested(); }

 private:
  const Clock& base_;
  std::stop_token stop_;
};

class Executor {
 public:
  explicit Executor(ExecutorSettings settings = {}, const Clock& base = system_clock());
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Runs the stop sequence if nobody did.
  ~Executor();

  // Queues `work` for the pool. Fails only when no thread can run it: the system refuses every
  // thread, or the stop sequence has joined the pool.
  Status spawn_blocking(std::function<void()> work);
  // Starts a thread of its own for `body`, named `name` (cut to the 15 bytes a thread name holds);
  // `body` is expected to return once its token is stopped.
  Status start_service_thread(const std::string& name, std::function<void(std::stop_token)> body);

  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  // The base clock, with waits that end at the stop signal.
  const Clock& clock() const { return clock_; }

  // Where work that throws is reported from now on; nothing: it is only ended.
  void report_failures_to(std::shared_ptr<WorkFailureSink> sink);

  // Gives the stop signal; the threads see it at their next wait.
  void request_stop();
  // The stop sequence: the signal, then the service threads and the pool joined (work already
  // queued still runs). Later calls return at once. Never called from one of its own threads.
  void stop();

 private:
  struct ServiceThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void work_loop();
  void reap_finished_services();
  // Runs `work`; an exception that escapes it ends only it and goes to the sink.
  void run_guarded(std::string_view name, const std::function<void()>& work);

  const ExecutorSettings settings_;
  std::stop_source stop_;
  StoppingClock clock_;

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> workers_;
  std::size_t idle_workers_ = 0;
  bool draining_ = false;  // no worker waits for new work any more
  bool joined_ = false;    // the stop sequence has ended: nothing starts
  std::list<ServiceThread> services_;
  std::shared_ptr<WorkFailureSink> failures_;
};

}  // namespace tw::framework
