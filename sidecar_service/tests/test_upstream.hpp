#pragma once
// A model endpoint for tests: an OpenAI-compatible server on loopback, over HTTPS with a test CA
// made at run time or over plain HTTP, that records every request and answers as the test says,
// stalls in each phase included.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/unique_fd.hpp"

namespace tw::sidecar_service::testing {

// A CA and a server certificate signed by it, as PEM text and as files.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
  std::filesystem::path ca_file;
};
// `names` go into the server certificate's subject alternative names ("DNS:localhost",
// "IP:127.0.0.1"). The CA file is written into `dir`.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& names);

struct UpstreamAnswer {
  enum class Kind {
    reply,             // `status`, `headers` and `body`, after `delay`
    stall_handshake,   // accept, then never take part in the TLS handshake
    stall_head,        // read the request, never answer
    stall_body,        // send the head and part of the body, then nothing more
    never_read,        // accept, never read: the client's write fills the buffers and stops
    close_unanswered,  // read the request and close without a word
  } kind = Kind::reply;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};
  bool close_after = false;  // close the connection after answering, though the answer said keep-alive

  // 200 with one choice whose message content is `content`.
  static UpstreamAnswer chat(const std::string& content);
  static UpstreamAnswer raw(unsigned status, std::string body);
  static UpstreamAnswer of(Kind kind);
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class TestUpstream {
 public:
  // Plain HTTP when `certs` is null.
  explicit TestUpstream(const TestCertificates* certs = nullptr);
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  int port() const { return port_; }
  // The catalog's base URL of this server: scheme, host, port and "/v1".
  std::string base_url(const std::string& host = "127.0.0.1") const;
  void answer(UpstreamAnswer a);
  std::vector<ReceivedRequest> received();
  int connections() const;
  // Connections this server has closed so far (their sockets are closed when they count).
  int closed_connections() const;

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);
  template <class Stream>
  void exchange_loop(Stream& stream, int fd);
  bool wait_stopped(std::chrono::milliseconds limit);  // true when stopping

  Impl* impl_;
  UniqueFd listen_fd_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  UpstreamAnswer answer_ = UpstreamAnswer::chat("好的");
  std::vector<ReceivedRequest> received_;
  std::vector<int> open_fds_;
  int connections_ = 0;
  int closed_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tw::sidecar_service::testing
