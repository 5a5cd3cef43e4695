// Raw bytes from a client through a whole server session (heads, chunked bodies, trailers,
// pipelined requests) over a loopback connection, with the routes and stores of a real service.
// Whatever the bytes, the session must end by itself and nothing may escape it. The client side is
// written with completion handlers: clang 14 cannot emit coroutines under the undefined-behaviour
// sanitizer this target is built with.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "sidecar_service/app/service.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tw::sidecar_service;

struct Fixture {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<ServiceState> service;

  Fixture() {
    // Log lines also go to standard output; keep the fuzzer's own output readable.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    char pattern[] = "/tmp/sidecar-session-fuzz-XXXXXX";
    const std::string dir = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    Settings s;
    s.access_token_database_file = dir + "/tokens.sqlite3";
    s.quota_database_file = dir + "/quota.sqlite3";
    s.log_file = dir + "/sidecar.log";
    ServiceConfig config;
    config.settings = std::make_shared<const Settings>(s);
    config.log = {s.log_file, 1 << 20, 1, {}};
    auto started = start_service(io.get_executor(), config);
    if (!started) std::abort();
    service = std::move(*started);
  }
};

// Sends the input, closes its sending side and reads every answer until the service closes.
struct Client : std::enable_shared_from_this<Client> {
  Client(tcp::socket s, std::string bytes) : socket(std::move(s)), input(std::move(bytes)) {}
  tcp::socket socket;
  std::string input;
  std::array<char, 16384> buffer{};

  void start() {
    asio::async_write(socket, asio::buffer(input), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      boost::system::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_send, ignored);
      if (!ec) self->read();
    });
  }
  void read() {
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (!ec) self->read();
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();  // one service for the whole run, as in the real program
  const bool relayed = size > 0 && (data[0] & 1) != 0;
  tcp::socket peer(f->io);
  peer.connect(f->acceptor.local_endpoint());
  tcp::socket accepted = f->acceptor.accept();
  spawn_connection(*f->service, std::move(accepted), relayed, [](std::exception_ptr e) {
    if (e) __builtin_trap();
  });
  std::make_shared<Client>(std::move(peer), std::string(reinterpret_cast<const char*>(data), size))->start();
  f->io.restart();
  f->io.run();
  return 0;
}
