// Black-box tests of the thread event stream: the first snapshot, a new snapshot when the thread
// changes, errors before the stream starts, and the end of the reads once the client leaves.

#include <gtest/gtest.h>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

using namespace std::chrono_literals;

// Keeps a stream open against a fake desktop whose thread is messages_, and changes that thread
// while the stream runs. The sidecar notices changes by reading the thread repeatedly, so the main
// test works by time: it waits for an event, for silence, or for reads() to stop rising. message()
// leaves out title and status, which the snapshots show as empty strings. The second test covers
// requests that end before a stream begins, on the main port and on the relay port.
Json message(int order, const std::string& role, const std::string& content) {
  return {{"messageOrder", order}, {"role", role}, {"kind", role}, {"content", content}, {"createdAt", "1786441800000"}};
}

// messages_ and mutex_ are declared before desktop_ and so outlive it; the desktop's handler uses
// both.
class SidecarThreadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<FakeDesktop>(dir_ / "rpc.sock");
    // The reply depends on threadId alone, not on the method. The lock is needed because append()
    // changes messages_ while the stream is being read.
    desktop_->set_handler([this](const Json& req) {
      std::lock_guard lk(mutex_);
      if (req["params"]["threadId"] == "gone") return FakeDesktop::error("CODEX_THREAD_NOT_FOUND", "会话不存在。");
      return FakeDesktop::ok({{"id", "th-1"}, {"title", "修复"}, {"updatedAt", "1"}, {"messages", messages_}});
    });
    relay_port_ = tw::testing::reserve_port();
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = Sidecar::frame(nullptr, {{"socketPath", desktop_->path()}, {"secret", kSecret}}),
                       .env = {{"TARVIK_SIDECAR_RELAY_PORT", std::to_string(relay_port_)}}});
    ASSERT_TRUE(sidecar_->healthy());
  }
  void append(const Json& m) {
    std::lock_guard lk(mutex_);
    messages_.push_back(m);
  }
  std::size_t reads() {
    std::size_t n = 0;
    for (const auto& r : desktop_->requests()) n += r["method"] == "readCodexThreadMessages" ? 1 : 0;
    return n;
  }
  tw::testing::TempDir dir_;
  std::mutex mutex_;
  Json messages_ = Json::array({message(1, "user", "你好"), message(2, "assistant", "在")});
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Sidecar> sidecar_;
  int relay_port_ = 0;
};

TEST_F(SidecarThreadStream, FollowsTheThreadAndStopsReadingWhenTheClientLeaves) {
  StreamClient client(sidecar_->port(), "/v1/codex/threads/th-1/stream?afterSeq=5", {{"Origin", "tidewell://localhost"}});
  ASSERT_TRUE(client.read_head(10s));
  EXPECT_NE(client.head().find("HTTP/1.1 200"), std::string::npos) << client.head();
  EXPECT_NE(client.head().find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("x-request-id: "), std::string::npos);

  // afterSeq changes nothing: the stream begins with the whole window.
  const auto first = client.next_event(10s);
  ASSERT_TRUE(first);
  // Both id and seq are the order of the last message: 2 here, and 3 once a third message has been
  // added.
  EXPECT_EQ(*first,
            "event: snapshot\nid: 2\ndata: "
            R"({"seq":2,"threadId":"th-1","type":"snapshot","messages":[)"
            R"({"messageOrder":1,"role":"user","kind":"user","title":"","content":"你好","status":"","createdAt":"1786441800000"},)"
            R"({"messageOrder":2,"role":"assistant","kind":"assistant","title":"","content":"在","status":"","createdAt":"1786441800000"}],)"
            R"("range":{"startMessageOrder":1,"endMessageOrder":2,"hasMoreBefore":false,"hasMoreAfter":false}})"
            "\n\n");
  const auto params = desktop_->requests().front()["params"];
  // With no windowSize in the request, the desktop is asked for 80 messages.
  EXPECT_EQ(params, Json({{"threadId", "th-1"}, {"limit", 80}}));

  // Unchanged reads send nothing; a new message is sent within a re-read period or two.
  EXPECT_FALSE(client.next_event(2500ms));
  append(message(3, "assistant", "好了"));
  const auto changed = client.next_event(6s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->rfind("event: snapshot\nid: 3\n", 0), 0u) << *changed;
  EXPECT_NE(changed->find(R"("content":"好了")"), std::string::npos);
  EXPECT_NE(changed->find(R"("endMessageOrder":3)"), std::string::npos);

  client.close();
  // The reads end within one pass; the access line is written when the stream has ended.
  std::this_thread::sleep_for(2500ms);
  // The count is taken after a pause, so that a read already under way at close() is included. The
  // second, longer pause gives a loop that is still running time to raise it.
  const std::size_t after_leaving = reads();
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(reads(), after_leaving);
  bool logged = false;
  for (const auto& line : sidecar_->log_lines()) {
    // The logged path has no query, so it is compared without the ?afterSeq=5 that was sent.
    if (line["message"] == "http_request" && line["context"]["path"] == "/v1/codex/threads/th-1/stream") {
      logged = true;
      EXPECT_EQ(line["context"]["statusCode"], 200);
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(http_request(sidecar_->port(), "GET", "/health").status, 200);
}

TEST_F(SidecarThreadStream, FailuresBeforeTheFirstEventAreOrdinaryAnswers) {
  struct Row {
    int port;
    std::string target;
    std::string origin;
    int status;
    std::string code;
  };
  // A real status is possible here because nothing has been sent yet; once the 200 head of a
  // stream is out, it can no longer change. The window sizes 19 and 201 are refused, as is a
  // negative afterSeq.
  const std::vector<Row> rows = {
      {sidecar_->port(), "/v1/codex/threads/gone/stream", "tidewell://localhost", 404, "CODEX_THREAD_NOT_FOUND"},
      {sidecar_->port(), "/v1/codex/threads/th-1/stream?windowSize=19", "tidewell://localhost", 422, "VALIDATION_ERROR"},
      {sidecar_->port(), "/v1/codex/threads/th-1/stream?windowSize=201", "tidewell://localhost", 422, "VALIDATION_ERROR"},
      {sidecar_->port(), "/v1/codex/threads/th-1/stream?afterSeq=-1", "tidewell://localhost", 422, "VALIDATION_ERROR"},
      {sidecar_->port(), "/v1/codex/threads/-bad/stream", "tidewell://localhost", 422, "VALIDATION_ERROR"},
      {sidecar_->port(), "/v1/codex/threads/th-1/stream", "https://example.com", 401, "UNAUTHORIZED"},
      // The tunnel's port is public: the desktop's own origin needs a token there too.
      {relay_port_, "/v1/codex/threads/th-1/stream", "tidewell://localhost", 401, "UNAUTHORIZED"},
  };
  for (const auto& row : rows) {
    const auto r = http_request(row.port, "GET", row.target, {{"Origin", row.origin}});
    EXPECT_EQ(r.status, row.status) << row.target;
    EXPECT_EQ(r.json()["error"]["code"], row.code) << row.target;
    // The errors must be JSON and not text/event-stream, although the route is a stream.
    EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
  }
  const auto r = http_request(sidecar_->port(), "GET", "/v1/codex/threads/gone/stream", {{"Origin", "tidewell://localhost"}});
  EXPECT_EQ(r.json()["error"]["message"], "会话不存在。");
}

}  // namespace
}  // namespace tw::sidecar_service::testing
