#pragma once
// Work that must not hold the event-loop thread (SQLite transactions, parsing large bodies) runs on
// a worker pool and completes back on the awaiting coroutine's executor.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::sidecar_service {

// The work travels in completion handlers, never as a coroutine's lambda argument (g++ 12
// mishandles those); callers name it as a local before the co_await for the same reason.
template <class R, class Work>
boost::asio::awaitable<R> run_blocking(boost::asio::thread_pool& pool, Work work) {
  auto initiate = [&pool](auto handler, Work w) {
    boost::asio::post(pool, [handler = std::move(handler), w = std::move(w)]() mutable {
      R r = w();
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(initiate, boost::asio::use_awaitable,
                                                                                    std::move(work));
}

// The same on `pool`, or at once on the caller's thread without one (no pool given, or work too
// small to be worth the hand-off).
template <class R, class Work>
boost::asio::awaitable<R> run_blocking_on(boost::asio::thread_pool* pool, Work work) {
  if (pool == nullptr) co_return work();
  R r = co_await run_blocking<R>(*pool, std::move(work));
  co_return r;
}

}  // namespace tw::sidecar_service
