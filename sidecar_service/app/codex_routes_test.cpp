#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sidecar_service/app/codex_routes.hpp"
#include "sidecar_service/app/service.hpp"

namespace tw::sidecar_service {
namespace {

Json msg(const Json& order, const std::string& role, const Json& kind = nullptr) {
  Json m = {{"role", role}, {"content", "c"}};
  if (!order.is_null()) m["messageOrder"] = order;
  if (!kind.is_null()) m["kind"] = kind;
  return m;
}

std::vector<std::int64_t> orders(const Json& out) {
  std::vector<std::int64_t> v;
  for (const auto& m : out["messages"]) v.push_back(m["messageOrder"].get<std::int64_t>());
  return v;
}

TEST(CodexMessageWindow, WindowAndRange) {
  struct Row {
    const char* name;
    Json messages;
    std::int64_t limit;
    std::optional<std::int64_t> before;
    std::vector<std::int64_t> expected;
    Json range;
  };
  Json ordered = Json::array();
  for (int i = 1; i <= 100; ++i) ordered.push_back(msg(i * 2, i % 2 ? "user" : "assistant"));
  Json positional = Json::array({msg(nullptr, "user"), msg(nullptr, "system"), msg(nullptr, "assistant"),
                                 msg(nullptr, "user")});
  const std::vector<Row> rows = {
      {"newest_of_ordered", ordered, 80, std::nullopt, {}, {{"startMessageOrder", 42}, {"endMessageOrder", 200},
                                                             {"hasMoreBefore", true}, {"hasMoreAfter", false}}},
      {"before_of_ordered", ordered, 20, 41, {}, {{"startMessageOrder", 2}, {"endMessageOrder", 40},
                                                  {"hasMoreBefore", true}, {"hasMoreAfter", true}}},
      {"before_past_the_start", ordered, 20, 2, {}, {{"startMessageOrder", 0}, {"endMessageOrder", 0},
                                                     {"hasMoreBefore", false}, {"hasMoreAfter", false}}},
      // Without any order, positions number the messages and a role other than user or assistant is
      // dropped; the bound is the count of kept messages + 1, so a drop before the end hides the last.
      {"positional", positional, 80, std::nullopt, {1, 3}, {{"startMessageOrder", 1}, {"endMessageOrder", 3},
                                                               {"hasMoreBefore", false}, {"hasMoreAfter", false}}},
      {"positional_window", positional, 1, 4, {3}, {{"startMessageOrder", 3}, {"endMessageOrder", 3},
                                                    {"hasMoreBefore", true}, {"hasMoreAfter", false}}},
      {"empty", Json::array(), 80, std::nullopt, {}, {{"startMessageOrder", 0}, {"endMessageOrder", 0},
                                                      {"hasMoreBefore", false}, {"hasMoreAfter", false}}},
  };
  for (const auto& row : rows) {
    const auto out = build_codex_thread_messages_response({{"id", "th"}, {"messages", row.messages}}, row.limit, row.before);
    ASSERT_TRUE(out.has_value()) << row.name;
    EXPECT_EQ((*out)["range"], row.range) << row.name;
    if (!row.expected.empty()) {
      EXPECT_EQ(orders(*out), row.expected) << row.name;
    }
    EXPECT_LE((*out)["messages"].size(), static_cast<std::size_t>(row.limit)) << row.name;
  }
}

TEST(CodexMessageWindow, FieldsKindsTitleAndMalformedDetails) {
  const Json detail = {{"id", "th"},
                       {"title", ""},
                       {"messages", Json::array({msg(1, "assistant", "toolCall"), msg(2, "assistant", "weird"),
                                                 msg(3, "user", ""), Json("not an object"),
                                                 {{"role", "user"}, {"messageOrder", 5}, {"title", nullptr}, {"status", 7}}})}};
  const auto out = build_codex_thread_messages_response(detail, 80, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["title"], "未命名会话");
  EXPECT_EQ((*out)["updatedAt"], "");
  const auto& m = (*out)["messages"];
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["kind"], "toolCall");
  EXPECT_EQ(m[1]["kind"], "assistant");
  EXPECT_EQ(m[2]["kind"], "user");
  EXPECT_EQ(m[3], (Json{{"messageOrder", 5}, {"role", "user"}, {"kind", "user"}, {"title", ""}, {"content", ""},
                        {"status", "7"}, {"createdAt", ""}}));

  struct Bad {
    Json detail;
    std::string message;
  };
  const std::vector<Bad> bad = {{Json::array(), "会话详情响应格式无效。"},
                                {"text", "会话详情响应格式无效。"},
                                {{{"id", "th"}}, "会话消息响应格式无效。"},
                                {{{"messages", Json::object()}}, "会话消息响应格式无效。"}};
  for (const auto& b : bad) {
    const auto r = build_codex_thread_messages_response(b.detail, 80, std::nullopt);
    ASSERT_FALSE(r.has_value()) << b.detail.dump();
    EXPECT_EQ(r.error().status, 502);
    EXPECT_EQ(r.error().code, "PRIVATE_SERVICE_PROTOCOL_ERROR");
    EXPECT_EQ(r.error().message, b.message);
  }
}

// A client that stays for a number of passes; its pauses move a manual clock instead of waiting.
class ScriptedClient final : public BodyStream {
 public:
  ScriptedClient(const ManualClock& clock, int passes) : clock_(clock), passes_(passes) {}
  bool open() const override { return pauses_ < passes_ || !left_; }
  boost::asio::awaitable<bool> write(std::string piece) override {
    events.push_back(std::move(piece));
    co_return true;
  }
  void post(std::string piece) override {
    events.push_back(std::move(piece));
    posted_at_pause.push_back(pauses_);
  }
  // A client that takes nothing from pause `from` up to pause `to`.
  void stall(int from, int to) {
    stall_from_ = from;
    stall_to_ = to;
  }
  bool sending() const override { return pauses_ >= stall_from_ && pauses_ < stall_to_; }
  std::vector<int> posted_at_pause;
  boost::asio::awaitable<void> pause(Clock::Duration d) override {
    clock_.advance(d);
    ++pauses_;
    left_ = pauses_ >= passes_;
    co_return;
  }
  std::vector<std::string> events;

 private:
  const ManualClock& clock_;
  int passes_;
  int pauses_ = 0;
  bool left_ = false;
  int stall_from_ = 0;
  int stall_to_ = 0;
};

Json detail_of(int messages) {
  Json list = Json::array();
  for (int i = 1; i <= messages; ++i) list.push_back(msg(i, i % 2 ? "user" : "assistant"));
  return {{"id", "th"}, {"title", "t"}, {"messages", list}};
}

TEST(CodexThreadStream, SnapshotsOnChangeHeartbeatsWhenQuietAndNothingAfterTheClientLeaves) {
  // Pass n runs at 2n seconds. The thread grows at pass 10 and 11; pass 12's read fails.
  auto reads = std::make_shared<int>(0);
  ThreadRead read = [reads]() -> boost::asio::awaitable<ApiResult<Json>> {
    const int pass = ++*reads;
    if (pass == 12) co_return api_fail(ApiError{503, "CODEX_UNAVAILABLE", "x"});
    co_return detail_of(pass >= 11 ? 4 : pass >= 10 ? 3 : 2);
  };
  ManualClock clock;
  ScriptedClient client(clock, 20);
  auto first = checked_thread_window(detail_of(2), 80);
  ASSERT_TRUE(first.has_value());
  boost::asio::io_context io;
  boost::asio::co_spawn(io, follow_thread(client, read, "th", 80, *first, clock), boost::asio::detached);
  io.run();

  std::vector<std::string> heads;
  for (const auto& e : client.events) heads.push_back(e.substr(0, e.find("\ndata: ")));
  // 16 s: a heartbeat; 20 s and 22 s: snapshots, each putting the next heartbeat 15 s later, so
  // that it is due at 37 s and sent at 38 s; the failed read at 24 s sends nothing.
  const std::vector<std::string> expected = {"event: snapshot\nid: 2",  "event: heartbeat\nid: 3",
                                             "event: snapshot\nid: 4",  "event: snapshot\nid: 5",
                                             "event: heartbeat\nid: 6"};
  EXPECT_EQ(heads, expected);
  EXPECT_EQ(client.events[1], "event: heartbeat\nid: 3\ndata: {\"seq\":3,\"threadId\":\"th\",\"type\":\"heartbeat\"}\n\n");
  EXPECT_NE(client.events[3].find(R"("range":{"startMessageOrder":1,"endMessageOrder":4,)"), std::string::npos);
  // One read per pass, none once the client has gone.
  EXPECT_EQ(*reads, 19);
}

// A client that has not taken its last event gets nothing more, and the thread is not even read for
// it, until it has; then it gets the window as it is by then, in one snapshot.
TEST(CodexThreadStream, ASlowClientHoldsOneEventAndThenGetsTheNewestWindow) {
  auto reads = std::make_shared<int>(0);
  ThreadRead read = [reads]() -> boost::asio::awaitable<ApiResult<Json>> {
    const int pass = ++*reads;
    co_return detail_of(2 + pass);  // the thread grows on every read
  };
  ManualClock clock;
  ScriptedClient client(clock, 10);
  client.stall(1, 6);  // still taking the first snapshot during pauses 1 to 5
  auto first = checked_thread_window(detail_of(2), 80);
  ASSERT_TRUE(first.has_value());
  boost::asio::io_context io;
  boost::asio::co_spawn(io, follow_thread(client, read, "th", 80, *first, clock), boost::asio::detached);
  io.run();
  ASSERT_GE(client.events.size(), 2u);
  EXPECT_EQ(client.posted_at_pause[0], 0);
  EXPECT_EQ(client.posted_at_pause[1], 6);  // nothing while it was stalled
  EXPECT_EQ(client.events[1].substr(0, client.events[1].find("\ndata: ")), "event: snapshot\nid: 3");
  EXPECT_NE(client.events[1].find(R"("endMessageOrder":3,)"), std::string::npos);
  // Reads only on the passes after the stall: pauses 6 to 9.
  EXPECT_EQ(*reads, 4);
}

}  // namespace
}  // namespace tw::sidecar_service
