#pragma once
// Test peers of the sidecar: the real binary started with a bootstrap frame, a raw HTTP client,
// and a fake desktop that serves the private RPC protocol on a Unix socket.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "tests/support/test_support.hpp"

namespace tw::sidecar_service::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const;
  std::string header(const std::string& name) const;
};

// Sends one request on a fresh connection (Connection: close) and reads the whole answer. The Host
// is 127.0.0.1 unless `headers` name one.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});
// Sends raw bytes and reads until the peer closes.
std::string raw_exchange(int port, const std::string& bytes);
// A connected loopback socket (receive time-out 30 s), or an empty descriptor.
UniqueFd connect_loopback(int port);

// A streamed answer read as it arrives: the head, then the chunked body decoded into events.
class StreamClient {
 public:
  StreamClient(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  void close() { fd_.reset(); }
  // Reads the head; false when the answer has none within `limit`.
  bool read_head(std::chrono::milliseconds limit);
  const std::string& head() const { return head_; }
  // The next whole event ("event: ...\n\n"), or nothing when none arrives within `limit`.
  std::optional<std::string> next_event(std::chrono::milliseconds limit);

 private:
  bool read_some(std::chrono::milliseconds limit);
  void decode();
  UniqueFd fd_;
  std::string raw_;
  std::string head_;
  std::string body_;
};

// The desktop's private RPC server as the sidecar sees it.
class FakeDesktop {
 public:
  struct Reply {
    enum class Kind { frame, raw, close, hang } kind = Kind::frame;
    std::string bytes;  // the JSON of a frame, or raw bytes
  };
  using Handler = std::function<Reply(const Json& request)>;

  explicit FakeDesktop(std::filesystem::path socket_path);
  ~FakeDesktop();
  void set_handler(Handler h);
  const std::string& path() const { return path_; }
  std::vector<Json> requests();

  static Reply ok(const Json& result);
  static Reply error(const std::string& code, const std::string& message);
  // A reply of any kind, built by a function so that tables of replies hold no brace-built strings
  // (g++ 12's optimiser takes those for uninitialised).
  static Reply of(Reply::Kind kind, std::string bytes = {});

 private:
  void serve();
  std::string path_;
  UniqueFd listen_fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Handler handler_;
  std::vector<Json> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

inline constexpr const char* kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXM";

struct SidecarOptions {
  std::string frame{};  // written to standard input, then closed; see `keep_stdin_open`
  bool keep_stdin_open = false;
  std::map<std::string, std::string> env{};
  bool wait_healthy = true;
  int max_descriptors = 0;  // RLIMIT_NOFILE of the child when above zero (run under prlimit)
};

// The real binary with temporary databases and log.
class Sidecar {
 public:
  explicit Sidecar(SidecarOptions options);
  ~Sidecar();
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log_file() const { return dir_ / "logs/sidecar.log"; }
  std::filesystem::path token_db() const { return dir_ / "data/access-tokens.sqlite3"; }
  // Log lines as JSON objects.
  std::vector<Json> log_lines() const;
  // Waits for the exit; nothing when it is still running after `limit`.
  std::optional<tw::process::ExitStatus> wait_exit(std::chrono::milliseconds limit);
  std::string stderr_text();
  bool healthy() const { return healthy_; }
  void terminate();
  pid_t pid() const { return child_.pid(); }

  static std::string frame(const Json& catalog, const Json& rpc);

 private:
  tw::testing::TempDir dir_;
  int port_ = 0;
  tw::process::Child child_;
  bool healthy_ = false;
  std::string stderr_;
};

}  // namespace tw::sidecar_service::testing
