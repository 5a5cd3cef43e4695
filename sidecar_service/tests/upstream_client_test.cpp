// The model calls' HTTP client against real loopback servers: HTTPS verified against a test CA,
// each phase's time-out, redirects handed back, and the pool's bound on connections.

#include "sidecar_service/app/upstream_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.hpp"
#include "sidecar_service/app/model_service.hpp"
#include "sidecar_service/tests/test_upstream.hpp"
#include "tests/support/test_support.hpp"

namespace tw::sidecar_service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reply = tw::expected<UpstreamResponse, UpstreamError>;
using Kind = UpstreamAnswer::Kind;

// Drives the loop on the calling thread until it runs out of work, then returns the coroutine's
// value. An exception inside the coroutine leaves the optional empty and surfaces as the
// runtime_error below, without its original message.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
    if (!e) out->emplace(std::move(v));
  });
  // A finished run leaves the context stopped, and run would then return immediately; restart lets
  // one test make several calls on the same loop.
  io.restart();
  io.run();
  if (!out->has_value()) throw std::runtime_error("the call did not complete");
  return std::move(**out);
}

class UpstreamClientTest : public ::testing::Test {
 protected:
  // dir_ is declared before certs_, so the directory exists when the CA file is written into it.
  // The two names match the two hosts the tests use in URLs.
  UpstreamClientTest() : certs_(make_test_certificates(dir_.path(), "DNS:localhost,IP:127.0.0.1")) {}

  std::unique_ptr<UpstreamClient> client(UpstreamSettings s) {
    auto c = UpstreamClient::create(io_.get_executor(), std::move(s));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  // Trusts the test CA through its file. The duration is converted to seconds, so 400ms is passed
  // to with_timeout as 0.4.
  UpstreamSettings trusted(std::chrono::milliseconds each = 5000ms, std::size_t connections = 8) {
    auto s = UpstreamSettings::with_timeout(std::chrono::duration<double>(each).count(), connections);
    s.ca_file = certs_.ca_file.string();
    return s;
  }
  // Blocks until the call finishes, so sequential posts never overlap; run_concurrently is there
  // for calls that must.
  Reply post(UpstreamClient& c, const std::string& url, std::string body = R"({"model":"m"})",
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    return run(io_, c.post_json(url, "sk-test-key", std::move(body), deadline));
  }

  tw::testing::TempDir dir_;
  TestCertificates certs_;
  asio::io_context io_;
};

TEST_F(UpstreamClientTest, HttpsCallIsVerifiedAndCarriesTheKeyAndBody) {
  TestUpstream upstream(&certs_);
  upstream.answer(UpstreamAnswer::raw(200, R"({"ok":1})"));
  auto c = client(trusted());
  // The IP address is matched against the certificate's IP entry and localhost against its DNS
  // entry, so both kinds of name are exercised. The IP address comes first, which is why got[0]
  // carries it in its Host header.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const auto r = post(*c, upstream.base_url(host) + "/chat/completions", R"({"model":"名字"})");
    ASSERT_TRUE(r.has_value()) << host << " " << r.error().error_type;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"ok":1})");
  }
  const auto got = upstream.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].headers.at("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(got[0].headers.at("host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(got[0].body, R"({"model":"名字"})");
}

TEST_F(UpstreamClientTest, AnUntrustedOrMisnamedCertificateIsANetworkFailureAndNothingIsSent) {
  tw::testing::TempDir other;
  const auto wrong_name = make_test_certificates(other.path(), "DNS:elsewhere.example");
  // Each row breaks one condition: the first two leave the test CA untrusted, while the third
  // trusts the CA but serves a certificate without the host's name.
  struct Case {
    const char* name;
    const TestCertificates* served;
    bool trust_test_ca;
    bool store_on_loader;  // the system store read on a worker while the first call already runs
  };
  const Case cases[] = {{"system store only", &certs_, false, false},
                        {"system store read on a loader", &certs_, false, true},
                        {"name not in certificate", &wrong_name, true, false}};
  for (const auto& row : cases) {
    TestUpstream upstream(row.served);
    auto s = UpstreamSettings::with_timeout(5, 8);
    if (row.trust_test_ca) s.ca_file = row.served->ca_file.string();
    // Declared before the client, so it is destroyed after it.
    asio::thread_pool loader(1);
    std::unique_ptr<UpstreamClient> c;
    if (row.store_on_loader) {
      auto made = UpstreamClient::create(io_.get_executor(), s, &loader);
      ASSERT_TRUE(made.has_value()) << made.error();
      c = std::move(*made);
    } else {
      c = client(s);
    }
    const auto r = post(*c, upstream.base_url() + "/chat/completions");
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind, UpstreamFailure::network) << row.name;
    EXPECT_EQ(r.error().error_type, "TLSHandshakeError") << row.name;
    // The server records a request once it is read after a completed handshake, so an empty list
    // shows that neither the key nor the body was delivered.
    EXPECT_TRUE(upstream.received().empty()) << row.name;
  }
}

// A 307 asks for the same POST to be repeated at the new location. The second server would accept
// such a call, with a certificate the client trusts, so its empty list shows that the key and body
// were not passed on.
TEST_F(UpstreamClientTest, ARedirectIsHandedBackAndNotFollowed) {
  TestUpstream upstream(&certs_);
  TestUpstream elsewhere(&certs_);
  auto a = UpstreamAnswer::raw(307, "");
  a.headers = {{"Location", elsewhere.base_url() + "/chat/completions"}};
  upstream.answer(a);
  auto c = client(trusted());
  const auto r = post(*c, upstream.base_url() + "/chat/completions");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 307u);
  EXPECT_EQ(upstream.received().size(), 1u);
  EXPECT_TRUE(elsewhere.received().empty());
}

TEST_F(UpstreamClientTest, EachPhaseHasItsOwnTimeOut) {
  struct Case {
    const char* name;
    Kind kind;
    std::size_t body_bytes;
    const char* error_type;
  };
  // The write row needs a body larger than the socket buffers can absorb, hence 64 MiB; with 16
  // bytes the write would complete and the call would time out while reading. The last two rows
  // share one error type, since both stall after the request has been sent.
  const Case cases[] = {
      {"handshake", Kind::stall_handshake, 16, "TLSHandshakeTimeout"},
      {"write", Kind::never_read, 64u * 1024 * 1024, "WriteTimeout"},
      {"first byte", Kind::stall_head, 16, "ReadTimeout"},
      {"body", Kind::stall_body, 16, "ReadTimeout"},
  };
  for (const auto& row : cases) {
    // A fresh server for each row, with the answer set before the client connects, because the
    // handshake stall is decided when the connection is accepted. Its destructor ends the stall at
    // the end of the row, so no row waits out the five minutes.
    TestUpstream upstream(&certs_);
    upstream.answer(UpstreamAnswer::of(row.kind));
    auto c = client(trusted(400ms));
    const auto started = std::chrono::steady_clock::now();
    const auto r = post(*c, upstream.base_url() + "/chat/completions", std::string(row.body_bytes, ' '));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind, UpstreamFailure::timeout) << row.name;
    EXPECT_EQ(r.error().error_type, row.error_type) << row.name;
    // The lower bound sits a little under the 400ms limit and shows that the call really waited;
    // the upper bound is loose to allow for a slow machine.
    EXPECT_GE(took, 350ms) << row.name;
    EXPECT_LT(took, 10s) << row.name;
  }
}

TEST_F(UpstreamClientTest, AnOverallDeadlineEndsTheCallAsItsOwnFailure) {
  TestUpstream upstream(&certs_);
  auto a = UpstreamAnswer::chat("慢");
  a.delay = 3000ms;
  upstream.answer(a);
  // The phase limits are 20 seconds and the answer comes after 3, so the 500ms deadline is the
  // first thing that can end this call.
  auto c = client(trusted(20000ms));
  const auto started = std::chrono::steady_clock::now();
  const auto r = post(*c, upstream.base_url() + "/chat/completions", "{}", started + 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UpstreamFailure::deadline);
  EXPECT_GE(took, 450ms);
  // Staying below the 3-second delay proves that the call did not wait for the answer.
  EXPECT_LT(took, 2500ms);
}

// Runs `n` calls at once on the client's loop.
std::vector<Reply> run_concurrently(asio::io_context& io, UpstreamClient& c, const std::string& url, int n) {
  // Replies are stored in order of completion, not of start. A call that throws adds nothing, so
  // callers must check the size. One thread runs the loop, so the vector needs no lock.
  auto out = std::make_shared<std::vector<Reply>>();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, c.post_json(url, "k", "{}"), [out](std::exception_ptr e, Reply r) {
      if (!e) out->push_back(std::move(r));
    });
  }
  io.restart();
  io.run();
  return *out;
}

TEST_F(UpstreamClientTest, ThePoolReusesConnectionsAndNeverOpensMoreThanItsLimit) {
  TestUpstream upstream(&certs_);
  auto a = UpstreamAnswer::chat("好");
  upstream.answer(a);
  auto c = client(trusted(5000ms, 2));
  const std::string url = upstream.base_url() + "/chat/completions";
  // Each call ends before the next begins, so the idle connection can be taken up again and the
  // server sees a single one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(post(*c, url).has_value());
  EXPECT_EQ(upstream.connections(), 1);

  // The delay makes the calls overlap; with instant answers one connection might serve them all
  // and the limit would go untested. Six calls over two connections take about three rounds of
  // 200ms, well within the 5-second limits.
  a.delay = 200ms;
  upstream.answer(a);
  const auto replies = run_concurrently(io_, *c, url, 6);
  ASSERT_EQ(replies.size(), 6u);
  for (const auto& r : replies) EXPECT_TRUE(r.has_value());
  // The server counts connections accepted since it started, so this total includes the one from
  // the sequential calls and would also reveal any that were opened and dropped.
  EXPECT_LE(upstream.connections(), 2);
  EXPECT_LE(c->open_connections(), 2u);
}

TEST_F(UpstreamClientTest, AConnectionTheServerClosedIsReplacedWithoutLosingTheCall) {
  TestUpstream upstream(&certs_);
  auto c = client(trusted());
  const std::string url = upstream.base_url() + "/chat/completions";
  upstream.answer(UpstreamAnswer::chat("一"));
  ASSERT_TRUE(post(*c, url).has_value());
  // The server ends the kept-alive connection after its next answer without saying so.
  auto closing = UpstreamAnswer::chat("二");
  // The response still says keep-alive, so the client has reason to keep the connection in its
  // pool.
  closing.close_after = true;
  upstream.answer(closing);
  ASSERT_TRUE(post(*c, url).has_value());
  // Only a close that has happened can be seen: on a busy machine the next call could otherwise
  // write its request before the server closes, and a written request is never sent again.
  (void)poll_until(system_clock(), system_clock().now() + 10s, 5ms, [&] { return upstream.closed_connections() >= 1; });
  ASSERT_EQ(upstream.closed_connections(), 1);
  upstream.answer(UpstreamAnswer::chat("三"));
  const auto r = post(*c, url);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->body.find("三"), std::string::npos);
  // The first connection carried two calls and its replacement the third.
  EXPECT_EQ(upstream.connections(), 2);
}

// A model call may already have been processed when its connection drops, so repeating it could
// run it twice.
TEST_F(UpstreamClientTest, ARequestThatReachedTheServerIsNeverSentAgain) {
  TestUpstream upstream(&certs_);
  auto c = client(trusted());
  const std::string url = upstream.base_url() + "/chat/completions";
  upstream.answer(UpstreamAnswer::chat("一"));
  ASSERT_TRUE(post(*c, url).has_value());
  // On the kept-alive connection the server takes the request and closes without answering.
  upstream.answer(UpstreamAnswer::of(Kind::close_unanswered));
  const auto r = post(*c, url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UpstreamFailure::network);
  // One request was answered and one was not; a resend would have made three. The server records a
  // request before closing, so the count is settled by the time the client sees the failure.
  EXPECT_EQ(upstream.received().size(), 2u);
}

TEST_F(UpstreamClientTest, TextProcessingOverHttpsFallsBackWhenANumberIsLost) {
  TestUpstream upstream(&certs_);
  // The reply writes the time in Chinese characters, so the digit 3 from the input text is missing
  // from it.
  upstream.answer(UpstreamAnswer::chat("词典：Tidewell 会议改到三点半。"));
  auto c = client(trusted());
  ModelCatalogItem item{"text-1", "文本", "text", true, true, "openai-compatible", upstream.base_url(), "m-1", "sk-1"};
  ModelService service(std::make_shared<const ModelCatalog>(ModelCatalog{item}), 100663296, 20000, *c);
  TextProcessRequest req;
  // The spaces around the id and the text are deliberate: the expected results below have them
  // removed.
  req.model_id = " text-1 ";
  req.mode = TextMode::polish;
  req.text = "  会议改到3点半。 ";
  const auto r = run(io_, service.process_text(req, "rid-1"));
  ASSERT_TRUE(r.has_value()) << r.error().code;
  // The caller gets its own text back, trimmed, instead of the model's wording, and the call still
  // counts as a success.
  EXPECT_EQ(r->text, "会议改到3点半。");
  EXPECT_EQ(r->model_id, "text-1");
  EXPECT_GE(r->elapsed_ms, 0);
  // One request shows that the fallback did not ask the model again.
  ASSERT_EQ(upstream.received().size(), 1u);
  // The key comes from the catalog item, unlike the fixed one that post sends.
  EXPECT_EQ(upstream.received()[0].headers.at("authorization"), "Bearer sk-1");
}

}  // namespace
}  // namespace tw::sidecar_service::testing
