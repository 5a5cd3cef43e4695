#include "desktop/my_apps/static_site_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/async.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"

namespace tw::my_apps {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::string_view reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

StaticReply text_reply(unsigned status, bool send_body) {
  return StaticReply{status, "text/plain; charset=utf-8", std::string(reason_of(status)), send_body};
}

enum class Found { file, missing, forbidden, unopenable };
struct Lookup {
  Found kind = Found::missing;
  Fd fd;
};

// Walks `segments` from the open folder `root` without following any symbolic link: a link, a
// folder or anything else that is not a regular file at the end is refused, and a missing piece is
// simply missing.
Lookup open_in(int root, const std::vector<std::string>& segments) {
  Lookup out;
  Fd holder;
  int dir = root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const char* name = segments[i].c_str();
    const bool last = i + 1 == segments.size();
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
    if (S_ISLNK(st.st_mode)) {
      out.kind = Found::forbidden;
      return out;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return out;
      Fd next(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        out.kind = errno == ELOOP ? Found::forbidden : Found::missing;
        return out;
      }
      holder = std::move(next);
      dir = holder.get();
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      out.kind = Found::forbidden;
      return out;
    }
    // Non-blocking so that a file swapped for a pipe between the two looks cannot hold the loop.
    Fd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      out.kind = errno == ELOOP ? Found::forbidden : Found::unopenable;
      return out;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      out.kind = Found::forbidden;
      return out;
    }
    out.kind = Found::file;
    out.fd = std::move(file);
    return out;
  }
  return out;
}

std::optional<std::string> read_whole(int fd) {
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

StaticReply file_reply(int fd, std::string_view name, SiteFlavor flavor, bool send_body) {
  auto bytes = read_whole(fd);
  if (!bytes) return text_reply(500, send_body);
  return StaticReply{200, std::string(content_type_for(name, flavor)), std::move(*bytes), send_body};
}

StaticReply index_reply(int root, SiteFlavor flavor, bool send_body) {
  Lookup index = open_in(root, {"index.html"});
  if (index.kind != Found::file) return text_reply(404, send_body);
  return file_reply(index.fd.get(), "index.html", flavor, send_body);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_white(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

bool head_complete(std::string_view s) {
  return s.find("\r\n\r\n") != std::string_view::npos || s.find("\n\n") != std::string_view::npos;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  return text::sanitize_utf8(percent::decode(path, percent::Plus::literal));
}

std::string_view content_type_for(std::string_view file_name, SiteFlavor flavor) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = file_name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (flavor == SiteFlavor::hosted) {
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "wasm") return "application/wasm";
  } else if (ext == "zip") {
    return "application/zip";
  }
  return "application/octet-stream";
}

StaticReply answer_static_request(std::string_view request, const fs::path& folder, SiteFlavor flavor) {
  const std::string text = text::sanitize_utf8(request);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto parts = split_white(line);
  if (parts.size() < 3) return text_reply(400, true);
  const std::string_view method = parts[0];
  if (method != "GET" && method != "HEAD") return text_reply(400, true);
  const bool send_body = method == "GET";
  if (!parts[2].starts_with("HTTP/")) return text_reply(400, send_body);
  std::string_view path = parts[1];
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path.front() != '/') return text_reply(400, send_body);

  std::string rel = percent_decode_path(path);
  const auto first = rel.find_first_not_of('/');
  rel = first == std::string::npos ? std::string() : rel.substr(first);
  if (rel.empty()) rel = "index.html";

  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return text_reply(404, send_body);

  // ".." is settled on the text; a path that climbs out of the folder is never opened.
  std::vector<std::string> segments;
  bool escaped = false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      if (segments.empty()) escaped = true;
      else segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (escaped) {
    // What lies out there is only looked at, to answer as for any other path: refused when
    // something exists, the single-page fallback when nothing does.
    std::error_code ec;
    const fs::path base = fs::canonical(folder, ec);
    const fs::path outside = (ec ? folder : base) / fs::path(rel);
    if (fs::exists(fs::symlink_status(outside.lexically_normal(), ec))) return text_reply(403, send_body);
    return index_reply(root.get(), flavor, send_body);
  }
  if (segments.empty()) segments.push_back("index.html");

  Lookup found = open_in(root.get(), segments);
  switch (found.kind) {
    case Found::file:
      return file_reply(found.fd.get(), segments.back(), flavor, send_body);
    case Found::missing:
      return index_reply(root.get(), flavor, send_body);
    case Found::forbidden:
      return text_reply(403, send_body);
    case Found::unopenable:
      if (flavor == SiteFlavor::hosted) return text_reply(404, send_body);
      if (segments.size() == 1 && segments[0] == "index.html") return text_reply(404, send_body);
      return index_reply(root.get(), flavor, send_body);
  }
  return text_reply(500, send_body);
}

std::string format_static_head(const StaticReply& reply, SiteFlavor flavor) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (flavor == SiteFlavor::hosted) out += "Access-Control-Allow-Origin: *\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out;
}

std::string format_static_response(const StaticReply& reply, SiteFlavor flavor) {
  std::string out = format_static_head(reply, flavor);
  if (reply.send_body) out += reply.body;
  return out;
}

// ---- the server -------------------------------------------------------------------------------

struct SiteServer::Impl {
  // Declared before the event loop: connection frames that the loop destroys still count down.
  SiteServerOptions options;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> writing{0};
  std::atomic<bool> abnormal{false};
  std::uint16_t port = 0;
  std::mutex stop_mutex;
  bool stopped = false;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

namespace {

struct CountGuard {
  explicit CountGuard(std::atomic<std::size_t>& c) : count(c) { ++count; }
  ~CountGuard() { --count; }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  std::atomic<std::size_t>& count;
};

asio::awaitable<void> serve_connection(SiteServer::Impl* self, tcp::socket socket) {
  CountGuard guard(self->connections);
  beast::tcp_stream stream(std::move(socket));
  const std::size_t limit = self->options.flavor == SiteFlavor::hosted ? 4096 : 2048;
  std::string request;
  std::array<char, 4096> chunk{};
  stream.expires_after(self->options.limits.read_timeout);
  while (request.size() < limit && !head_complete(request)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), limit - request.size()), use_nothrow);
    if (ec) {
      if (ec == asio::error::eof && !request.empty()) break;
      co_return;
    }
    request.append(chunk.data(), n);
  }
  const StaticReply reply = answer_static_request(request, self->options.folder, self->options.flavor);
  // Head and body go out as two buffers so that a large file is not copied once more.
  const std::string head = format_static_head(reply, self->options.flavor);
  const std::string_view body = reply.send_body ? std::string_view(reply.body) : std::string_view();
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
  stream.expires_after(self->options.limits.write_timeout);
  CountGuard replying(self->writing);
  auto [wec, written] = co_await asio::async_write(stream, pieces, use_nothrow);
  (void)wec;
  (void)written;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

bool accept_may_recover(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

asio::awaitable<void> accept_loop(SiteServer::Impl* self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor->async_accept(use_nothrow);
    if (ec) {
      if (!accept_may_recover(ec)) co_return;
      // Out of descriptors: wait for connections to end instead of giving the site up.
      asio::steady_timer pause(*self->io, std::chrono::milliseconds(50));
      auto [tec] = co_await pause.async_wait(use_nothrow);
      if (tec) co_return;
      continue;
    }
    if (self->connections.load() >= self->options.limits.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(*self->io, serve_connection(self, std::move(socket)), asio::detached);
  }
}

}  // namespace

SiteServer::SiteServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SiteServer::~SiteServer() { (void)stop(); }

std::uint16_t SiteServer::port() const { return impl_->port; }

Result<std::unique_ptr<SiteServer>> SiteServer::start(SiteServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  impl->acceptor.emplace(*impl->io);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), impl->options.port);
  auto bind_failed = [&ec] { return fail(Error{std::string(kBindFailed), ec.message()}); };
  impl->acceptor->open(endpoint.protocol(), ec);
  if (ec) return bind_failed();
  impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return bind_failed();
  impl->acceptor->bind(endpoint, ec);
  if (ec) return bind_failed();
  impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return bind_failed();
  impl->acceptor->non_blocking(true, ec);
  if (ec) return fail(Error{std::string(kListenConfigFailed), ec.message()});
  impl->port = impl->acceptor->local_endpoint(ec).port();

  Impl* self = impl.get();
  asio::co_spawn(*self->io, accept_loop(self), asio::detached);
  try {
    self->thread = std::thread([self] {
      const std::string name = self->options.thread_name.substr(0, 15);
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
      try {
        self->io->run();
      } catch (...) {
        self->abnormal.store(true);
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error{std::string(kThreadFailed), e.what()});
  }
  return std::unique_ptr<SiteServer>(new SiteServer(std::move(impl)));
}

Status SiteServer::stop() {
  if (!impl_) return {};
  std::lock_guard<std::mutex> lock(impl_->stop_mutex);
  if (!impl_->stopped) {
    impl_->stopped = true;
    // No new connections; replies already being written get a short grace to finish, while
    // clients that are still to send their request are simply dropped.
    Impl* self = impl_.get();
    asio::post(*self->io, [self] {
      boost::system::error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
    });
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (self->writing.load() > 0 && std::chrono::steady_clock::now() < grace_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
    // Destroying the loop ends the connections still waiting on their clients.
    impl_->io.reset();
  }
  if (impl_->abnormal.load()) return fail(Error{std::string(kThreadAbnormal), "event loop ended by an exception"});
  return {};
}

}  // namespace tw::my_apps
