#pragma once
// The one completion token of the asynchronous code: every co_await yields [error_code, value...]
// and nothing throws, so failures stay values across the event loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tw
