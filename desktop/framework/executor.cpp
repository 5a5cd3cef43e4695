#include "desktop/framework/executor.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

namespace tw::framework {

namespace {
constexpr std::size_t kThreadNameBytes = 15;
constexpr std::string_view kNoThreadText = "无法启动后台线程：";
}  // namespace

bool StoppingClock::wait_for(Duration d, const std::stop_token& stop) const {
  if (stop_.stop_requested() || stop.stop_requested()) return false;
  // Either signal ends the wait.
  std::stop_source either;
  std::stop_callback on_ours(stop_, [&either] { either.request_stop(); });
  std::stop_callback on_theirs(stop, [&either] { either.request_stop(); });
  return base_.wait_for(d, either.get_token());
}

Executor::Executor(ExecutorSettings settings, const Clock& base)
    : settings_(settings), clock_(base, stop_.get_token()) {}

Executor::~Executor() { stop(); }

Status Executor::spawn_blocking(std::function<void()> work) {
  std::lock_guard lk(lock_);
  if (joined_) return fail(std::string(kNoThreadText) + "已停止");
  queue_.push_back(std::move(work));
  // Every idle worker is already promised to an earlier item when the queue is longer.
  if (queue_.size() > idle_workers_ && workers_.size() < settings_.blocking_threads) {
    try {
      workers_.emplace_back([this] { work_loop(); });
    } catch (const std::system_error& e) {
      if (workers_.empty()) {
        queue_.pop_back();
        return fail(std::string(kNoThreadText) + e.what());
      }
      // The workers there are take it in turn.
    }
  }
  work_ready_.notify_one();
  return {};
}

void Executor::work_loop() {
  std::unique_lock lk(lock_);
  for (;;) {
    if (queue_.empty()) {
      if (draining_) return;
      ++idle_workers_;
      work_ready_.wait(lk, [this] { return !queue_.empty() || draining_; });
      --idle_workers_;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run_guarded(kBlockingPoolWork, work);
    work = nullptr;  // what it holds goes before the lock is taken again
    lk.lock();
  }
}

Status Executor::start_service_thread(const std::string& name, std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(lock_);
  if (joined_) return fail(std::string(kNoThreadText) + name);
  reap_finished_services();
  std::thread thread;
  try {
    thread = std::thread([this, body = std::move(body), token = stop_.get_token(), finished, name,
                          thread_name = name.substr(0, kThreadNameBytes)]() mutable {
      ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      run_guarded(name, [&body, &token] { body(token); });
      body = nullptr;
      finished->store(true);
    });
  } catch (const std::system_error&) {
    return fail(std::string(kNoThreadText) + name);
  }
  services_.push_back(ServiceThread{std::move(thread), std::move(finished)});
  return {};
}

void Executor::reap_finished_services() {
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

void Executor::run_guarded(std::string_view name, const std::function<void()>& work) {
  // No failure of one piece of work ends the application: it ends here, and is told.
  std::string what;
  try {
    work();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::shared_ptr<WorkFailureSink> sink;
  {
    std::lock_guard lk(lock_);
    sink = failures_;
  }
  if (sink) sink->work_failed(name, what);
}

void Executor::report_failures_to(std::shared_ptr<WorkFailureSink> sink) {
  std::lock_guard lk(lock_);
  failures_ = std::move(sink);
}

void Executor::request_stop() { stop_.request_stop(); }

void Executor::stop() {
  {
    std::lock_guard lk(lock_);
    if (joined_) return;
  }
  stop_.request_stop();
  // A service thread may hand work to the pool and pool work may start a service thread, so both
  // are joined until neither has any left.
  for (;;) {
    std::list<ServiceThread> services;
    std::list<std::thread> workers;
    {
      std::lock_guard lk(lock_);
      services.swap(services_);
      if (services.empty()) {
        draining_ = true;
        workers.swap(workers_);
        work_ready_.notify_all();
        if (workers.empty()) {
          joined_ = true;
          return;
        }
      }
    }
    for (auto& s : services) s.thread.join();
    for (auto& w : workers) w.join();
  }
}

}  // namespace tw::framework
