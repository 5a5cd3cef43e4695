/*
 * Tests put a SidecarApp behind the calls they make and, where a port has to answer, point the
 * settings at an HttpPeer that plays the sidecar or a stranger. The peer serves on its own thread
 * and notes each request under a mutex before it answers, so a test that holds an answer can
 * already read the request back. The application, its paths and its error log share one temporary
 * directory. group_members stands apart and reads the live /proc.
 */
#pragma once
// What the sidecar host's tests share: an application on the headless backend with the two state
// objects, free loopback ports, a small HTTP peer that records what it was sent, and a look at
// /proc for the members of a process group.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/sidecar/detail/sidecar_state.hpp"
#include "tests/support/test_support.hpp"

namespace tw::sidecar::testing {

using tw::testing::TempDir;

// An HTTP/1.1 peer on a loopback port: one request per connection, answered by `handler` with
// the raw response bytes.
class HttpPeer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  // Port 0 lets the kernel pick a free port, and getsockname reads the choice back. The thread
  // starts last, once the socket listens and port_ is set.
  explicit HttpPeer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0) {
      ADD_FAILURE() << "peer cannot listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    // The flag goes up before the shutdown: the shutdown wakes a blocked accept4, and serve() must
    // then find stop_ set or it would loop again.
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    // Closed only after the join, so the serving thread cannot use a descriptor number that was
    // already given to something else.
    fd_.reset();
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mutex_);
    return requests_;
  }

  // The length counts bytes, not characters, so UTF-8 bodies come out right. The status goes in as
  // given, with a fixed reason phrase.
  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (stop_) return;
        continue;
      }
      const int c = connection.get();
      std::string request = read_request(c);
      // A bare connect (a port probe) is no request.
      if (request.empty()) continue;
      {
        // Recorded before the handler runs, and the lock is released first, so a slow handler does
        // not block requests().
        std::lock_guard lk(mutex_);
        requests_.push_back(request);
      }
      const std::string response = handler_(request);
      for (std::size_t off = 0; off < response.size();) {
        // A send may take only part of the response, hence the loop. MSG_NOSIGNAL keeps a client
        // that hung up from ending the test process with SIGPIPE.
        const ssize_t n = ::send(c, response.data() + off, response.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
  }
  // Reads until the head and the announced body are in. With the blank line found at offset 100
  // and a Content-Length of 20, need becomes 100 + 4 + 20 = 124. Without the header the body
  // counts as empty; a closed connection returns whatever came so far.
  static std::string read_request(int c) {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      const auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        std::string lower = data.substr(0, end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = lower.find("content-length:"); at != std::string::npos) {
          // 15 is the length of "content-length:"; stoul skips the blank after it and stops at the
          // line end.
          length = std::stoul(lower.substr(at + 15));
        }
        need = end + 4 + length;
      }
    }
    return data;
  }

  Handler handler_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An application whose loop never runs, with the sidecar host's state objects.
struct SidecarApp {
  // Declared first so that it is destroyed last, after the application that works in it.
  TempDir dir;
  // Not owned: the backend itself moves into the builder.
  framework::HeadlessBackend* backend = nullptr;
  std::optional<framework::App> app;
  framework::AppHandle handle;
  std::shared_ptr<RuntimeSidecar> sidecar;

  explicit SidecarApp(SidecarSettings settings = product_sidecar_settings(), SidecarPeers peers = {}) {
    auto b = std::make_unique<framework::HeadlessBackend>(dir.path());
    backend = b.get();
    framework::AppBuilder builder(std::move(b));
    builder.manage_new<RuntimePublicApiToken>();
    // The same object is managed by the application and kept here, so tests reach it without going
    // through the handle.
    sidecar = std::make_shared<RuntimeSidecar>(std::move(settings), std::move(peers));
    builder.manage<RuntimeSidecar>(sidecar);
    framework::AppContext ctx;
    ctx.identifier = "test";
    ctx.windows = {framework::WindowConfig{.label = "hub"}, framework::WindowConfig{.label = "main"}};
    app.emplace(std::move(*builder.build(ctx)));
    handle = app->handle();
  }
  RuntimePublicApiToken& token() { return handle.state<RuntimePublicApiToken>(); }
  SidecarPaths paths() const { return sidecar_paths(dir.path()); }
  // The desktop error log's lines.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    // A log not yet written reads as no lines, which lets a test poll for the first one.
    std::ifstream in(dir.path() / "logs" / "desktop-errors.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The pids whose /proc entry names `group` as their process group (zombies included).
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi gives 0 for names that are not numbers, which drops the other entries of /proc.
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    // The command name stands in parentheses and may itself hold blanks or a ")", so fields are
    // counted from the last one. A process that ended meanwhile leaves an empty text and is
    // skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == std::to_string(group)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace tw::sidecar::testing
