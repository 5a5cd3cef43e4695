// The probe against a real loopback server, over plain HTTP and over TLS with a certificate made
// for the test.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/process.hpp"
#include "desktop/platform/fake/fake_credential_store.hpp"
#include "desktop/private_models/private_models.hpp"
#include "tests/support/test_support.hpp"

namespace tw::private_models {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The defaults describe a successful reply, so a test that never calls answer() gets a 200 with
// one choice. Member order matters: the status table fills these fields by position as status,
// body, content type, while the timeout test names hang alone.
struct Answer {
  unsigned status = 200;
  std::string body = R"({"choices":[{"message":{"content":"pong"}}]})";
  std::string content_type = "application/json";
  // When true, the request is still read and recorded, but nothing is written back; the connection
  // stays open until the server is destroyed.
  bool hang = false;
};

// Copies of one request's parts, independent of the parser's buffers. A header the client did not
// send is stored as an empty string, so a test cannot tell it from a header sent empty.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string host;
  std::string body;
};

// Answers each connection with the current answer and records the request it read.
class LoopbackServer {
 public:
  // Port 0 lets the system pick a free port, so servers in one test run do not collide. The
  // optional pair holds two file paths, certificate chain first and private key second; giving it
  // switches the server to TLS.
  explicit LoopbackServer(std::optional<std::pair<std::string, std::string>> cert_and_key = std::nullopt)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (cert_and_key) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert_and_key->first);
      tls_->use_private_key_file(cert_and_key->second, ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    // Started last, because serve() reads the acceptor and the TLS context without a lock and so
    // needs both finished.
    thread_ = std::thread([this] { serve(); });
  }
  // The order here is what lets join() return. The flag is set, a held exchange is woken, and then
  // one connection makes the blocking accept return; serve() sees the flag and leaves. Connecting
  // before the flag is set would make the server treat that connection as a client and go back to
  // waiting.
  ~LoopbackServer() {
    {
      // Changed under the mutex so that a thread about to wait in exchange() cannot check the
      // flag, miss the notification and sleep on.
      std::lock_guard lk(mutex_);
      stop_ = true;
    }
    released_.notify_all();
    // Unblocks the accept.
    boost::system::error_code ec;
    asio::io_context poke_ctx;
    tcp::socket poke(poke_ctx);
    // The error_code form keeps a refused connection from throwing out of the destructor.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Applies to requests read after this call: exchange() copies the answer under the same lock
  // once it has a whole request.
  void answer(Answer a) {
    std::lock_guard lk(mutex_);
    answer_ = std::move(a);
  }
  // Returns a copy, so a test can inspect it while the server thread goes on appending.
  std::vector<Seen> seen() {
    std::lock_guard lk(mutex_);
    return seen_;
  }
  // Counts accepted connections, including those whose TLS handshake fails or that send no
  // readable request, so it can be higher than the size of seen(). The destructor's own connection
  // is not counted.
  int connections() const { return connections_.load(); }

 private:
  // Works for a plain socket and a TLS stream alike. It handles one request and returns; the
  // connection closes when the stream in serve() goes out of scope, so a client needs a new
  // connection for each request.
  template <class Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(stream, buffer, req, ec);
    if (ec) return;
    Answer a;
    {
      std::lock_guard lk(mutex_);
      // The request is recorded before any response is written. Once the client has its response,
      // seen() therefore already holds the request, and tests need no waiting.
      seen_.push_back(Seen{std::string(req.method_string()), std::string(req.target()),
                           std::string(req[bhttp::field::authorization]), std::string(req[bhttp::field::content_type]),
                           std::string(req[bhttp::field::host]), req.body()});
      a = answer_;
    }
    if (a.hang) {
      std::unique_lock lk(mutex_);
      // Waiting releases the mutex, so answer() and seen() keep working while a request is held.
      // The predicate also covers a stop that was signalled before the wait began.
      released_.wait(lk, [this] { return stop_; });
      return;
    }
    bhttp::response<bhttp::string_body> res;
    res.result(a.status);
    res.version(11);
    res.set(bhttp::field::content_type, a.content_type);
    // The redirect points at port 1, not at this server, so a client that followed it would not
    // end with the 302 outcome the status table expects.
    if (a.status == 302) res.set(bhttp::field::location, "http://127.0.0.1:1/elsewhere");
    res.body() = a.body;
    // Derives Content-Length from the body, so it has to follow the body assignment. The client
    // can then tell where the response ends, even when the body is empty.
    res.prepare_payload();
    bhttp::write(stream, res, ec);
  }

  // One thread serves one connection at a time, so a held exchange also holds up later clients.
  void serve() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lk(mutex_);
        // Tested after accept() because the shutdown connection arrives like any client, and
        // before the counter so that it is left out of the count.
        if (stop_ || ec) return;
      }
      ++connections_;
      if (tls_) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        stream.handshake(ssl::stream_base::server, ec);
        // A client that rejects the certificate ends here: its connection was counted, but no
        // request is recorded.
        if (!ec) exchange(stream);
      } else {
        exchange(socket);
      }
    }
  }

  // Declared before the acceptor, which is constructed from it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::uint16_t port_ = 0;
  // Empty until the constructor body assigns it, by which time the mutex, the condition variable
  // and the other members below exist.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stop_ = false;
  Answer answer_;
  std::vector<Seen> seen_;
  // Atomic because the server thread increments it and the test thread reads it, both without the
  // mutex.
  std::atomic<int> connections_{0};
};

SavePrivateModelRequest text_request(const std::string& base_url) {
  SavePrivateModelRequest r;
  r.display_name = "probe";
  r.capability = PrivateModelCapability::text;
  r.enabled = true;
  r.provider = "openai-compatible";
  r.base_url = base_url;
  r.model_name = "gpt-probe";
  // The surrounding spaces make the tests cover trimming: the header they expect is "Bearer
  // sk-probe".
  r.api_key = " sk-probe ";
  return r;
}

class ProbeOverHttp : public ::testing::Test {
 protected:
  // Each call builds a new object over the same folder and store, so whatever one call leaves for
  // the next has to pass through the metadata file or the credential store.
  PrivateModels models(ProbeSettings settings = {}) { return PrivateModels(dir_.path(), store_, settings); }
  // The trailing slash exercises URL joining: the expected target is /v1/chat/completions, with no
  // doubled slash.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1/"; }
  testing::TempDir dir_;
  std::shared_ptr<platform::FakeCredentialStore> store_ = std::make_shared<platform::FakeCredentialStore>();
  LoopbackServer server_;
};

TEST_F(ProbeOverHttp, SendsOneBearerRequestToChatCompletions) {
  auto out = models().test(text_request(base()));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "模型连通性测试通过");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-probe");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, build_text_probe_body("gpt-probe"));

  auto asr = text_request(base());
  asr.capability = PrivateModelCapability::asr;
  ASSERT_TRUE(models().test(asr).has_value());
  // Index 1, because the server's record still holds the text probe's request at index 0.
  EXPECT_EQ(server_.seen().at(1).body, build_asr_probe_body("gpt-probe"));
}

// Filled by position in the table below. The message is the full expected text for a pass as well
// as for a failure.
struct StatusCase {
  Answer answer;
  std::string code;  // empty: passes
  std::string message;
};

TEST_F(ProbeOverHttp, MapsStatusesAndBodies) {
  const std::string prefix = "模型连通性测试失败：";
  // A 200 is judged by its body: null content passes, an empty choices array breaks the contract,
  // and text that is not wholly JSON is an invalid response. Among the other statuses, 401 and 403
  // map to the authentication code, 429 to the rate limit, 500 and 503 to unavailable, and 302,
  // 404 and 422 to the general HTTP error.
  const std::vector<StatusCase> cases = {
      {Answer{200, R"({"choices":[{"message":{"content":null}}]})"}, "", "模型连通性测试通过"},
      {Answer{200, R"({"choices":[]})"}, "MODEL_UPSTREAM_CONTRACT_INVALID", prefix + "上游响应不符合对应能力协议"},
      {Answer{200, "<html>hello</html>", "text/html"}, "MODEL_UPSTREAM_RESPONSE_INVALID", prefix + "上游成功响应不是合法 JSON"},
      {Answer{200, R"({"choices":[{"message":{"content":"x"}}]} trailing)"}, "MODEL_UPSTREAM_RESPONSE_INVALID",
       prefix + "上游成功响应不是合法 JSON"},
      {Answer{302, ""}, "MODEL_UPSTREAM_HTTP_ERROR", prefix + "上游返回 HTTP 302 Found"},
      {Answer{401, "{}"}, "MODEL_UPSTREAM_AUTH_FAILED", prefix + "上游返回 HTTP 401 Unauthorized"},
      {Answer{403, "{}"}, "MODEL_UPSTREAM_AUTH_FAILED", prefix + "上游返回 HTTP 403 Forbidden"},
      {Answer{404, "{}"}, "MODEL_UPSTREAM_HTTP_ERROR", prefix + "上游返回 HTTP 404 Not Found"},
      {Answer{422, "{}"}, "MODEL_UPSTREAM_HTTP_ERROR", prefix + "上游返回 HTTP 422 Unprocessable Content"},
      {Answer{429, "{}"}, "MODEL_UPSTREAM_RATE_LIMITED", prefix + "上游返回 HTTP 429 Too Many Requests"},
      {Answer{500, "{}"}, "MODEL_UPSTREAM_UNAVAILABLE", prefix + "上游返回 HTTP 500 Internal Server Error"},
      {Answer{503, "{}"}, "MODEL_UPSTREAM_UNAVAILABLE", prefix + "上游返回 HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    server_.answer(c.answer);
    // Taken anew for each case, since one server and its counter serve the whole table.
    const int before = server_.connections();
    auto out = models().test(text_request(base()));
    EXPECT_EQ(server_.connections(), before + 1) << "one request, redirects not followed";
    if (c.code.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(*out, c.message);
      continue;
    }
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
    // An upstream failure must not be marked internal: test_private_model_command() turns internal
    // failures into a command error and the others into a reply with success set to false.
    EXPECT_FALSE(out.error().internal);
  }
}

TEST_F(ProbeOverHttp, ASilentEndpointTimesOut) {
  server_.answer(Answer{.hang = true});
  ProbeSettings quick;
  // Shortens the wait for the test. The expected message below still names 15 seconds, so its text
  // does not follow this setting.
  quick.total_timeout = 300ms;
  auto out = models(quick).test(text_request(base()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "MODEL_UPSTREAM_TIMEOUT");
  EXPECT_EQ(out.error().message, "模型连通性测试失败：上游请求超过 15 秒");
}

TEST_F(ProbeOverHttp, NobodyListeningIsAConnectionFailure) {
  std::uint16_t closed_port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Leaving the block closes the acceptor, which leaves a port number that was free a moment ago
    // and has no listener.
    closed_port = a.local_endpoint().port();
  }
  auto out = models().test(text_request("http://127.0.0.1:" + std::to_string(closed_port) + "/v1"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "MODEL_CONNECTION_FAILED");
  // Only the prefix is compared, so the detail after it may vary.
  EXPECT_TRUE(out.error().message.starts_with("模型连通性测试失败：")) << out.error().message;
}

TEST_F(ProbeOverHttp, AStoredKeyIsUsedOnlyForItsOwnOrigin) {
  auto save = text_request(base());
  // save() does not probe. It writes the record and puts the trimmed key in the store, which gives
  // the later requests a key to fall back on.
  auto saved = models().save(save);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  const std::string id = saved->at(0).id;

  auto same = text_request(base());
  same.id = id;
  same.api_key = "  ";  // blank: the stored key
  ASSERT_TRUE(models().test(same).has_value());
  EXPECT_EQ(server_.seen().back().authorization, "Bearer sk-probe");

  LoopbackServer other;
  auto moved = same;
  // Scheme and host stay the same and only the port differs. A live server listens there, so a
  // count of zero shows that no attempt was made.
  moved.base_url = "http://127.0.0.1:" + std::to_string(other.port()) + "/v1";
  auto out = models().test(moved);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "MODEL_API_KEY_REQUIRED");
  EXPECT_EQ(other.connections(), 0) << "nothing reaches another port";
  auto local_name = same;
  local_name.base_url = "http://localhost:" + std::to_string(server_.port()) + "/v1";
  const int before = server_.connections();
  EXPECT_FALSE(models().test(local_name).has_value());
  EXPECT_EQ(server_.connections(), before) << "another host name is another host";

  auto unknown = same;
  // The id has the accepted form, "model_" and 32 hex digits, but no record carries it, so there
  // is no stored key to use.
  unknown.id = "model_0123456789abcdef0123456789abcdef";
  auto missing = models().test(unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "MODEL_API_KEY_REQUIRED");
  EXPECT_EQ(missing.error().message, "请先填写 API Key。");
  EXPECT_TRUE(missing.error().internal);
}

TEST_F(ProbeOverHttp, TheSaveCommandProbesOnlyWhenConnectionSettingsChange) {
  auto saved = models().save_command(text_request(base()));
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(server_.connections(), 1);

  auto rename = text_request(base());
  rename.id = saved->id;
  // Leaving the key out keeps the stored one. Any key in the request, even the same one, would
  // force a probe.
  rename.api_key.reset();
  rename.display_name = "renamed";
  // From here on a probe would fail, so the rename can only succeed if none is made.
  server_.answer(Answer{500, "{}"});
  auto renamed = models().save_command(rename);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text;
  EXPECT_EQ(renamed->display_name, "renamed");
  EXPECT_EQ(server_.connections(), 1);

  auto new_model = rename;
  // A changed model name calls for a probe. It meets the 500, and save_command() returns before it
  // saves, which is why the list still shows "gpt-probe".
  new_model.model_name = "other-model";
  auto refused = models().save_command(new_model);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "模型连通性测试失败：上游返回 HTTP 500 Internal Server Error");
  EXPECT_EQ(server_.connections(), 2);
  EXPECT_EQ(models().list()->at(0).model_name, "gpt-probe");
}

// A certificate for "localhost" made by the openssl program for this test run.
class ProbeOverTls : public ::testing::Test {
 protected:
  // Runs once for the suite, so one key and certificate serve all its tests; each test still gets
  // its own data folder and store.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    process::SpawnOptions o;
    o.program = "/usr/bin/openssl";
    // With -nodes the key file is unencrypted, so the server can load it without a passphrase. The
    // subject alternative name holds only the DNS name, which the IP address case below depends
    // on.
    o.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", (*dir_ / "key.pem").string(), "-out", (*dir_ / "cert.pem").string(), "-days", "2",
              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
    auto child = process::spawn(o);
    ASSERT_TRUE(child.has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value() && status->success());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string cert() { return (*dir_ / "cert.pem").string(); }
  static std::string key() { return (*dir_ / "key.pem").string(); }
  // Set only between suite set-up and tear-down; cert() and key() dereference it and must not be
  // called outside that span.
  static testing::TempDir* dir_;

  testing::TempDir data_;
  std::shared_ptr<platform::FakeCredentialStore> store_ = std::make_shared<platform::FakeCredentialStore>();
};
testing::TempDir* ProbeOverTls::dir_ = nullptr;

TEST_F(ProbeOverTls, TrustsOnlyAVerifiedPeerOfTheRightName) {
  LoopbackServer server(std::make_pair(cert(), key()));
  ProbeSettings trusting;
  // The certificate is self-signed, so naming it as the CA file makes it its own trust anchor.
  trusting.ca_file = cert();
  PrivateModels models(data_.path(), store_, trusting);

  auto ok = models.test(text_request("https://localhost:" + std::to_string(server.port()) + "/v1"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(server.seen().at(0).authorization, "Bearer sk-probe");

  server.answer(Answer{403, "{}"});
  auto denied = models.test(text_request("https://localhost:" + std::to_string(server.port()) + "/v1"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, "MODEL_UPSTREAM_AUTH_FAILED");

  // The address is right but the certificate names only "localhost": nothing is sent.
  const auto before = server.seen().size();
  auto wrong_name = models.test(text_request("https://127.0.0.1:" + std::to_string(server.port()) + "/v1"));
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().code, "MODEL_CONNECTION_FAILED");

  // The system's trust store does not know the test's certificate.
  PrivateModels system_trust(data_.path(), store_);
  auto untrusted = system_trust.test(text_request("https://localhost:" + std::to_string(server.port()) + "/v1"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().code, "MODEL_CONNECTION_FAILED");
  // Requests are compared, not connections, because a client that refuses the certificate has
  // already opened a TCP connection.
  EXPECT_EQ(server.seen().size(), before) << "no request reaches an unverified peer";
}

}  // namespace
}  // namespace tw::private_models
