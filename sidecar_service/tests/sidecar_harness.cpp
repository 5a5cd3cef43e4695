/*
 * Runs the real sidecar binary for the tests and plays both of its neighbours: the HTTP client in
 * front and the desktop behind. A test starts the fake desktop, puts its socket path in the frame
 * that the sidecar gets on stdin, and waits until /health answers. Requests then go in over
 * loopback, and the sidecar's RPC calls arrive at the Unix socket, where they are recorded and
 * answered by the current handler. Handler and recorded requests are shared between the test and
 * the worker threads under one mutex. Most I/O failures show up as empty or false results, so
 * callers must check them.
 */
#include "sidecar_service/tests/sidecar_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/framed_socket.hpp"

namespace tw::sidecar_service::testing {

namespace {

// A child that exits while its frame is still being written must not end the test process.
const bool kIgnoreSigpipe = [] {
  // With the signal ignored, a write to a closed pipe returns an error, which ends the loop that
  // feeds the frame to the child.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using tw::testing::read_exact;
using tw::testing::write_all;

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

UniqueFd connect_loopback(int port) {
  UniqueFd fd = tw::testing::connect_loopback(static_cast<std::uint16_t>(port));
  if (!fd) return {};
  // After 30 seconds without data a read fails, so a silent sidecar fails the test instead of
  // hanging it.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Exceptions are off, so a body that is not JSON gives a discarded value.
Json HttpReply::json() const { return Json::parse(body, nullptr, false); }

// http_request() stores the names in lower case, so any spelling finds them. An absent header and
// an empty one look the same to the caller.
std::string HttpReply::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Reads until the peer closes, so the bytes sent should ask for that; otherwise the call lasts
// until the receive timeout. What arrived before a failure is still returned.
std::string raw_exchange(int port, const std::string& bytes) {
  const UniqueFd fd = connect_loopback(port);
  if (!fd) return {};
  write_all(fd.get(), bytes.data(), bytes.size());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // A Host header from the caller replaces the default one, so a test can send its own value
  // without sending two.
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || lower(k) == "host";
  std::string req = method + " " + target + " HTTP/1.1\r\n" + (has_host ? "" : "Host: 127.0.0.1\r\n") +
                    "Connection: close\r\n";
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    has_type = has_type || lower(k) == "content-type";
  }
  // A POST without a body still states a length of 0, so the server knows not to wait for one.
  if (!body.empty() || method == "POST") {
    if (!has_type) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  const std::string raw = raw_exchange(port, req);
  HttpReply r;
  const auto end = raw.find("\r\n\r\n");
  // A refused connection ends here too, since raw_exchange() then returns nothing. The start-up
  // loop depends on this to try again quietly.
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the status takes the three characters from index 9.
  if (line.size() > 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // A repeated header keeps its last value. The body below is taken as it came, with no chunk
    // decoding.
    r.headers[lower(line.substr(0, colon))] = v;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// ---------------------------------------------------------------- streamed answers

StreamClient::StreamClient(int port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers)
    : fd_(connect_loopback(port)) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (fd_) write_all(fd_.get(), req.data(), req.size());
}

StreamClient::~StreamClient() { close(); }

// Bytes move from raw_ through decode() into body_, and an event is cut off there at its blank
// line, which stays part of the returned text. Anything after it waits for the next call. The
// deadline covers the whole call, not one read; a timeout and a closed stream both give nullopt.
std::optional<std::string> StreamClient::next_event(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    decode();
    const auto end = body_.find("\n\n");
    if (end != std::string::npos) {
      std::string e = body_.substr(0, end + 2);
      body_.erase(0, end + 2);
      return e;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return std::nullopt;
  }
}

bool StreamClient::read_head(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (raw_.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return false;
  }
  const auto end = raw_.find("\r\n\r\n");
  head_ = raw_.substr(0, end + 4);
  // Bytes after the head may already hold the first chunks, so they stay in raw_ for decode().
  raw_.erase(0, end + 4);
  return true;
}

// Timeout, error and end of stream all return false, so callers cannot tell them apart.
bool StreamClient::read_some(std::chrono::milliseconds limit) {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[8192];
  const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
  if (n <= 0) return false;
  raw_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Takes complete chunks off raw_. For "5\r\nhello\r\n" the size line ends at 1, so 1 + 2 + 5 + 2 =
// 10 bytes are needed; 5 go to body_ and all 10 are erased. A partial chunk stays until more
// arrives. The size is parsed as hex and throws on other text, which is why the head must be gone
// first.
void StreamClient::decode() {
  for (;;) {
    const auto line_end = raw_.find("\r\n");
    if (line_end == std::string::npos) return;
    const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
    if (raw_.size() < line_end + 2 + size + 2) return;
    body_ += raw_.substr(line_end + 2, size);
    raw_.erase(0, line_end + 2 + size + 2);
  }
}

// ---------------------------------------------------------------- fake desktop

FakeDesktop::FakeDesktop(std::filesystem::path socket_path) : path_(socket_path.string()) {
  listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure was zeroed, and copying one byte less than its size keeps the final zero in
  // place.
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  ::unlink(path_.c_str());
  ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_.get(), 16);
  // Set before the thread starts, so no lock is needed. The socket is listening by then too, and a
  // sidecar started after this constructor can connect at once.
  handler_ = [](const Json&) { return ok(Json::object()); };
  thread_ = std::thread([this] { serve(); });
}

FakeDesktop::~FakeDesktop() {
  // The flag comes first so that the accept loop and hanging workers see it. The accept thread is
  // joined before workers_ is walked, because serve() adds to that list without a lock.
  stop_ = true;
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  thread_.join();
  for (auto& t : workers_) t.join();
  listen_fd_.reset();
  ::unlink(path_.c_str());
}

void FakeDesktop::set_handler(Handler h) {
  std::lock_guard lk(mutex_);
  handler_ = std::move(h);
}

// Returns a copy, so the caller can inspect it while workers go on adding.
std::vector<Json> FakeDesktop::requests() {
  std::lock_guard lk(mutex_);
  return requests_;
}

// Builds the JSON envelope alone; serve() puts the length in front when it writes a frame.
FakeDesktop::Reply FakeDesktop::ok(const Json& result) {
  return {Reply::Kind::frame, Json{{"ok", true}, {"result", result}}.dump()};
}

FakeDesktop::Reply FakeDesktop::error(const std::string& code, const std::string& message) {
  return {Reply::Kind::frame, Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump()};
}

FakeDesktop::Reply FakeDesktop::of(Reply::Kind kind, std::string bytes) { return {kind, std::move(bytes)}; }

void FakeDesktop::serve() {
  for (;;) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    // The 50 ms limit bounds how long a stop can go unnoticed when no one connects.
    const int ready = ::poll(&p, 1, 50);
    if (stop_) return;
    if (ready <= 0) continue;
    UniqueFd accepted(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
      if (stop_) return;
      continue;
    }
    // A thread for each connection keeps a hanging or slow reply from blocking other calls.
    workers_.emplace_back([this, connection = std::move(accepted)]() mutable {
      const int fd = connection.get();
      unsigned char header[4];
      Reply reply;
      if (read_exact(fd, reinterpret_cast<char*>(header), 4)) {
        const std::uint32_t n = framed::decode_length(header);
        std::string body(n, '\0');
        if (read_exact(fd, body.data(), n)) {
          Json req = Json::parse(body, nullptr, false);
          Handler h;
          {
            // The request is recorded before the reply goes out, so a test that has its answer
            // will find it. The handler is copied here and run after the lock is released, so it
            // may itself call set_handler() or requests() without a deadlock.
            std::lock_guard lk(mutex_);
            requests_.push_back(req);
            h = handler_;
          }
          reply = h(req);
        }
      }
      switch (reply.kind) {
        case Reply::Kind::frame: {
          const auto len = framed::encode_length(static_cast<std::uint32_t>(reply.bytes.size()));
          write_all(fd, reinterpret_cast<const char*>(len.data()), len.size());
          write_all(fd, reply.bytes.data(), reply.bytes.size());
          break;
        }
        // No length is added, which lets a test send a broken or partial frame.
        case Reply::Kind::raw:
          write_all(fd, reply.bytes.data(), reply.bytes.size());
          break;
        case Reply::Kind::close:
          break;
        // Holds the connection open without a byte until the destructor sets the flag.
        case Reply::Kind::hang:
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          break;
      }
      connection.reset();
    });
  }
}

// ---------------------------------------------------------------- the real binary

std::string Sidecar::frame(const Json& catalog, const Json& rpc) {
  // The dump has no line breaks of its own, so the newline marks the end of the frame. Null
  // arguments stay in it as JSON nulls.
  Json f = Json::object();
  f["modelCatalog"] = catalog;
  f["privateRpc"] = rpc;
  return f.dump() + "\n";
}

Sidecar::Sidecar(SidecarOptions o) {
  // The port is picked before the child starts, because the child learns it from its environment.
  port_ = tw::testing::reserve_port();
  tw::process::SpawnOptions s;
  s.program = TIDEWELL_SIDECAR_BINARY;
  if (o.max_descriptors > 0) {
    // prlimit sets the limit and then executes the sidecar in its own place: the pid stays the same.
    s.program = "/usr/bin/prlimit";
    s.args = {"--nofile=" + std::to_string(o.max_descriptors) + ":" + std::to_string(o.max_descriptors), "--",
              TIDEWELL_SIDECAR_BINARY};
  }
  s.cwd = dir_.path().string();
  s.env_set = {{"TARVIK_SIDECAR_HOST", "127.0.0.1"},
               {"TARVIK_SIDECAR_PORT", std::to_string(port_)},
               {"TARVIK_ACCESS_TOKEN_DATABASE_FILE", token_db().string()},
               {"TARVIK_QUOTA_DATABASE_FILE", (dir_ / "data/quota.sqlite3").string()},
               {"TARVIK_LOG_FILE", log_file().string()}};
  s.env_unset = {"TARVIK_ENABLE_DEV_BEARER_TOKEN", "TARVIK_DEV_ACCESS_TOKEN", "TARVIK_DEV_BEARER_TOKEN",
                 "TARVIK_SIDECAR_RELAY_PORT"};
  // Applied after the defaults, so a test can override any of them.
  for (const auto& [k, v] : o.env) s.env_set[k] = v;
  s.in = tw::process::Stdio::pipe;
  s.out = tw::process::Stdio::null;
  s.err = tw::process::Stdio::pipe;
  auto child = tw::process::spawn(s);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().text);
  child_ = std::move(*child);
  const std::string& f = o.frame;
  std::size_t off = 0;
  // A pipe may take part of the data, so the rest is sent in further rounds. A failed write is not
  // reported here; an early exit shows in the health loop.
  while (off < f.size()) {
    const ssize_t w = ::write(child_.stdin_fd(), f.data() + off, f.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  if (!o.keep_stdin_open) child_.close_stdin();
  // healthy_ is left unset on this path, so tests that skip the wait have to judge the child by
  // other means.
  if (!o.wait_healthy) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has already exited ends the wait early instead of using up the 20 seconds.
    // Tests see it through healthy().
    if (!child_.running() || child_.try_wait()) return;
    if (http_request(port_, "GET", "/health").status == 200) {
      healthy_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

Sidecar::~Sidecar() { terminate(); }

void Sidecar::terminate() {
  // The check makes a second call harmless, as when a test terminates the child and the destructor
  // follows.
  if (child_.running()) child_.terminate(std::chrono::seconds(5));
}

std::optional<tw::process::ExitStatus> Sidecar::wait_exit(std::chrono::milliseconds limit) {
  return child_.wait_for(limit);
}

std::string Sidecar::stderr_text() {
  // Reading to the end of a live child's pipe would block, so nothing is read until it has
  // stopped. The text is kept in stderr_, and later calls return it again.
  if (child_.stderr_fd() >= 0 && !child_.running()) {
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(child_.stderr_fd(), buf, sizeof buf);
      if (r <= 0) break;
      stderr_.append(buf, static_cast<std::size_t>(r));
    }
  }
  return stderr_;
}

std::vector<Json> Sidecar::log_lines() const {
  std::vector<Json> out;
  std::ifstream in(log_file());
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    // Lines that do not parse, such as one still being written, are skipped.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tw::sidecar_service::testing
