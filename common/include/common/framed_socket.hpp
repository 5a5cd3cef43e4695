#pragma once
// Length-framed messages over a local stream socket: each frame is a 4-byte big-endian unsigned
// length followed by that many bytes. The client side makes one request and reads one reply per
// connection; every read is bounded before anything is allocated for it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tw::framed {

inline constexpr std::size_t kHeaderBytes = 4;

std::array<unsigned char, kHeaderBytes> encode_length(std::uint32_t length);
std::uint32_t decode_length(const unsigned char* header);

// Where an exchange ended. Counts that are not known are -1.
enum class Outcome {
  ok,
  connect_failed,    // the socket could not be reached (missing, refused, path too long)
  write_failed,      // the request could not be sent
  read_failed,       // an operating-system failure while reading (reset and the like)
  header_truncated,  // the peer closed before the 4 length bytes
  size_exceeded,     // the declared length is above the caller's maximum; the body is not read
  body_truncated,    // the peer closed before the declared number of bytes
  timed_out,         // the whole exchange did not end within the deadline
};

struct Exchange {
  Outcome outcome = Outcome::ok;
  std::string body;  // the reply's bytes when ok
  std::int64_t declared_bytes = -1;
  std::int64_t received_bytes = -1;
  boost::system::error_code error;  // the system's failure, when there was one
};

// Connects to `socket_path`, writes one frame carrying `request`, reads one reply frame of at most
// `max_reply_bytes`, and closes. The deadline covers all of it; when it passes, the connection is
// abandoned. Runs on the calling coroutine's executor; never throws.
boost::asio::awaitable<Exchange> exchange(std::string socket_path, std::string request,
                                          std::size_t max_reply_bytes,
                                          std::chrono::steady_clock::duration deadline);

}  // namespace tw::framed
