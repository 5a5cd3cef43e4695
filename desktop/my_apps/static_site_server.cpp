#include "desktop/my_apps/detail/static_site_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <list>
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
#include "common/unique_fd.hpp"

namespace tw::my_apps {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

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
  UniqueFd fd;
};

// Walks `segments` from the open folder `root` without following any symbolic link: a link, a
// folder or anything else that is not a regular file at the end is refused, and a missing piece is
// simply missing.
Lookup open_in(int root, const std::vector<std::string>& segments) {
  Lookup out;
  UniqueFd holder;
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
      UniqueFd next(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    UniqueFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// A reply as the server sends it: a text reply whole, or a file as its open descriptor, its length
// and the first piece already read (so that a file that cannot be read at all still answers 500).
struct Prepared {
  StaticReply reply;
  UniqueFd file;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;  // of the file, where the next piece starts
};

Prepared text_prepared(unsigned status, bool send_body) {
  Prepared p;
  p.reply = text_reply(status, send_body);
  p.length = p.reply.body.size();
  return p;
}

// Up to `max` bytes of the file from `offset` into `out`, whose buffer is reused from piece to
// piece; false on a read failure.
bool read_piece(int fd, std::uint64_t offset, std::size_t max, std::string& out) {
  out.resize(max);
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

Prepared file_prepared(UniqueFd fd, std::string_view name, SiteFlavor flavor, bool send_body, std::size_t piece) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return text_prepared(500, send_body);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::string first;
  if (!read_piece(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(length, piece)), first)) {
    return text_prepared(500, send_body);
  }
  Prepared p;
  p.reply = StaticReply{200, std::string(content_type_for(name, flavor)), std::move(first), send_body};
  p.length = length;
  p.offset = p.reply.body.size();
  p.file = std::move(fd);
  return p;
}

Prepared index_prepared(int root, SiteFlavor flavor, bool send_body, std::size_t piece) {
  Lookup index = open_in(root, {"index.html"});
  if (index.kind != Found::file) return text_prepared(404, send_body);
  return file_prepared(std::move(index.fd), "index.html", flavor, send_body, piece);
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

namespace {

Prepared prepare_static_reply(std::string_view request, const fs::path& folder, SiteFlavor flavor,
                              std::size_t piece) {
  const std::string text = text::sanitize_utf8(request);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto parts = split_white(line);
  if (parts.size() < 3) return text_prepared(400, true);
  const std::string_view method = parts[0];
  if (method != "GET" && method != "HEAD") return text_prepared(400, true);
  const bool send_body = method == "GET";
  if (!parts[2].starts_with("HTTP/")) return text_prepared(400, send_body);
  std::string_view path = parts[1];
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path.front() != '/') return text_prepared(400, send_body);

  std::string rel = percent_decode_path(path);
  const auto first = rel.find_first_not_of('/');
  rel = first == std::string::npos ? std::string() : rel.substr(first);
  if (rel.empty()) rel = "index.html";

  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return text_prepared(404, send_body);
  // No file name holds a NUL, so such a path names nothing: the single-page fallback, as for any
  // path that cannot be resolved (and never a file cut short at the NUL).
  if (rel.find('\0') != std::string::npos) return index_prepared(root.get(), flavor, send_body, piece);

  // ".." is settled on the text; a path that climbs out of the folder is never opened, nor is
  // anything out there looked at, so the answer tells nothing of what exists outside.
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      if (segments.empty()) return text_prepared(403, send_body);
      segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segments.empty()) segments.push_back("index.html");

  Lookup found = open_in(root.get(), segments);
  switch (found.kind) {
    case Found::file:
      return file_prepared(std::move(found.fd), segments.back(), flavor, send_body, piece);
    case Found::missing:
      return index_prepared(root.get(), flavor, send_body, piece);
    case Found::forbidden:
      return text_prepared(403, send_body);
    case Found::unopenable:
      if (flavor == SiteFlavor::hosted) return text_prepared(404, send_body);
      if (segments.size() == 1 && segments[0] == "index.html") return text_prepared(404, send_body);
      return index_prepared(root.get(), flavor, send_body, piece);
  }
  return text_prepared(500, send_body);
}

std::string head_text(const StaticReply& reply, std::uint64_t length, SiteFlavor flavor) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (flavor == SiteFlavor::hosted) out += "Access-Control-Allow-Origin: *\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

StaticReply answer_static_request(std::string_view request, const fs::path& folder, SiteFlavor flavor) {
  constexpr std::size_t kPiece = 64 * 1024;
  Prepared p = prepare_static_reply(request, folder, flavor, kPiece);
  std::string more;
  while (p.file && p.offset < p.length) {
    if (!read_piece(p.file.get(), p.offset, kPiece, more)) return text_reply(500, p.reply.send_body);
    if (more.empty()) break;
    p.offset += more.size();
    p.reply.body += more;
  }
  return std::move(p.reply);
}

std::string format_static_head(const StaticReply& reply, SiteFlavor flavor) {
  return head_text(reply, reply.body.size(), flavor);
}

std::string format_static_response(const StaticReply& reply, SiteFlavor flavor) {
  std::string out = format_static_head(reply, flavor);
  if (reply.send_body) out += reply.body;
  return out;
}

// ---- the server -------------------------------------------------------------------------------

namespace {

// One open connection as the event loop sees it; only the loop's thread touches these.
struct OpenConnection {
  beast::tcp_stream* stream = nullptr;
  bool request_complete = false;
};

}  // namespace

struct SiteServer::Impl {
  // Declared before the event loop: connection frames that the loop destroys still unlist themselves.
  SiteServerOptions options;
  // In the order of their accept, so the oldest comes first.
  std::list<OpenConnection*> open;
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

// Keeps a connection in the server's list for as long as it is open.
class Listed {
 public:
  Listed(SiteServer::Impl* self, beast::tcp_stream* stream) : self_(self) {
    entry_.stream = stream;
    at_ = self_->open.insert(self_->open.end(), &entry_);
  }
  ~Listed() { unlist(); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  void request_complete() { entry_.request_complete = true; }

 private:
  void unlist() {
    // An evicted connection was taken out of the list already (its stream pointer cleared).
    if (entry_.stream != nullptr) self_->open.erase(at_);
    entry_.stream = nullptr;
  }
  SiteServer::Impl* self_;
  OpenConnection entry_;
  std::list<OpenConnection*>::iterator at_;
};

// Closes the oldest connection that has not yet sent its whole request; false when every open
// connection is already being answered.
bool evict_oldest_unfinished(SiteServer::Impl* self) {
  for (auto it = self->open.begin(); it != self->open.end(); ++it) {
    OpenConnection* c = *it;
    if (c->request_complete) continue;
    boost::system::error_code ignored;
    c->stream->socket().close(ignored);
    c->stream = nullptr;
    self->open.erase(it);
    return true;
  }
  return false;
}

asio::awaitable<void> serve_connection(SiteServer::Impl* self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  Listed listed(self, &stream);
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
  listed.request_complete();
  CountGuard replying(self->writing);
  const std::size_t piece = std::max<std::size_t>(self->options.limits.file_piece_bytes, 1);
  Prepared prepared = prepare_static_reply(request, self->options.folder, self->options.flavor, piece);
  const bool send_body = prepared.reply.send_body;
  const std::string head = head_text(prepared.reply, prepared.length, self->options.flavor);
  // The head goes out with the first piece; the rest of a file follows one piece at a time.
  std::string body = send_body ? std::move(prepared.reply.body) : std::string();
  const std::array<asio::const_buffer, 2> first{asio::buffer(head), asio::buffer(body)};
  stream.expires_after(self->options.limits.write_timeout);
  auto [wec, written] = co_await asio::async_write(stream, first, use_nothrow);
  (void)written;
  bool whole = !wec;
  while (whole && send_body && prepared.file && prepared.offset < prepared.length) {
    const auto left = prepared.length - prepared.offset;
    // A file that cannot be read further, or shrank under the reply, ends the reply short.
    if (!read_piece(prepared.file.get(), prepared.offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, piece)),
                    body) ||
        body.empty()) {
      whole = false;
      break;
    }
    prepared.offset += body.size();
    stream.expires_after(self->options.limits.write_timeout);
    const asio::const_buffer out = asio::buffer(body);
    auto [pec, sent] = co_await asio::async_write(stream, out, use_nothrow);
    (void)sent;
    whole = !pec;
  }
  boost::system::error_code ignored;
  if (whole) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

bool accept_may_recover(const boost::system::error_code& ec) {
  return out_of_descriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> accept_loop(SiteServer::Impl* self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor->async_accept(use_nothrow);
    if (ec) {
      if (!accept_may_recover(ec)) co_return;
      // Out of descriptors: a connection still sending its request makes room; without one, wait
      // for connections to end instead of giving the site up.
      if (out_of_descriptors(ec) && evict_oldest_unfinished(self)) continue;
      asio::steady_timer pause(*self->io, std::chrono::milliseconds(50));
      auto [tec] = co_await pause.async_wait(use_nothrow);
      if (tec) co_return;
      continue;
    }
    if (self->open.size() >= std::max<std::size_t>(self->options.limits.max_connections, 1) &&
        !evict_oldest_unfinished(self)) {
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
