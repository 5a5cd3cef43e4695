/*
 * Checks the pure text side of the bridge, with no web view or display involved: strings go in,
 * and decoded values, answers, scripts or asset entries come out. Two tables drive the decoders
 * for what a page sends, first the call message as a whole, then the arguments of a listen call.
 * The plain tests cover the way back to the page, the origin check, the address of a window and
 * the asset lookup. No state is shared between the tests, so they may run in any order.
 */
#include "desktop/framework/gtk/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tw::framework::gtk {
namespace {

// One row of the call table. A refused row carries 0 and "" as `id` and `name`, which are never
// compared.
struct MessageCase {
  const char* text;
  bool accepted;
  std::int64_t id;
  const char* name;
};

class BridgeMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(BridgeMessage, DecodesOnlyWellFormedCalls) {
  const auto& c = GetParam();
  auto call = decode_bridge_message(c.text);
  // Fatal on purpose: the reads through `call->` below need a decoded value, and `call.error()`
  // needs a refusal.
  ASSERT_EQ(call.has_value(), c.accepted) << c.text << " " << tw::testing::error_of(call);
  if (!c.accepted) {
    // The backend rejects the page's promise with this text, so an empty one would leave the page
    // without a reason.
    EXPECT_FALSE(call.error().text.empty());
    return;
  }
  EXPECT_EQ(call->id, c.id);
  EXPECT_EQ(call->name, c.name);
  EXPECT_TRUE(call->args.is_object());
}

// The id must be a JSON integer that fits a signed 64-bit value: -3 passes, while 1.5, "1" and
// 18446744073709551615, above the maximum 9223372036854775807, are refused. `args` may be empty
// but must be present and an object; the text "{}" does not count as one.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeMessage,
    ::testing::Values(MessageCase{R"({"id":1,"name":"show_main_window","args":{}})", true, 1, "show_main_window"},
                      MessageCase{R"({"id":9007199254740991,"name":"x","args":{"a":[1,{"b":null}]}})", true,
                                  9007199254740991, "x"},
                      MessageCase{R"({"id":-3,"name":"x","args":{}})", true, -3, "x"},
                      MessageCase{"not json", false, 0, ""},
                      MessageCase{R"([1,"x",{}])", false, 0, ""},
                      MessageCase{R"({"name":"x","args":{}})", false, 0, ""},
                      MessageCase{R"({"id":"1","name":"x","args":{}})", false, 0, ""},
                      MessageCase{R"({"id":1.5,"name":"x","args":{}})", false, 0, ""},
                      MessageCase{R"({"id":18446744073709551615,"name":"x","args":{}})", false, 0, ""},
                      MessageCase{R"({"id":1,"args":{}})", false, 0, ""},
                      MessageCase{R"({"id":1,"name":"","args":{}})", false, 0, ""},
                      MessageCase{R"({"id":1,"name":7,"args":{}})", false, 0, ""},
                      MessageCase{R"({"id":1,"name":"x"})", false, 0, ""},
                      MessageCase{R"({"id":1,"name":"x","args":[]})", false, 0, ""},
                      MessageCase{R"({"id":1,"name":"x","args":"{}"})", false, 0, ""},
                      // A second name would let a page show one command and run another.
                      MessageCase{R"({"id":1,"name":"a","name":"b","args":{}})", false, 0, ""}));

// Answers are compared parsed where member order is irrelevant, and as exact text where the order
// itself is the promise.
TEST(BridgeAnswer, ResolvesWithTheValueAndRejectsWithTheErrorValue) {
  EXPECT_EQ(parse_json(bridge_answer(CommandReply(Json{{"a", 1}}))).value(), (Json{{"ok", true}, {"value", {{"a", 1}}}}));
  // A command without a result still sends a "value" member, set to null.
  EXPECT_EQ(parse_json(bridge_answer(CommandReply(Json()))).value(), (Json{{"ok", true}, {"value", nullptr}}));
  const std::string text = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
  EXPECT_EQ(parse_json(bridge_answer(CommandReply(unexpected<Json>(Json(text))))).value(),
            (Json{{"ok", false}, {"error", text}}));
  // The page reads the members in the order the command wrote them, not sorted.
  EXPECT_EQ(bridge_answer(CommandReply(OrderedJson{{"text", "t"}, {"reason", "r"}, {"requiresAccessibility", false}})),
            R"({"ok":true,"value":{"text":"t","reason":"r","requiresAccessibility":false}})");
  // The leading `window.__TIDEWELL__ &&` makes delivery do nothing in a page where the page script
  // has not run.
  EXPECT_EQ(event_delivery_script("floating-voice-level", OrderedJson{{"rmsLevel", 0.5}, {"peakLevel", 1.0}}),
            R"(window.__TIDEWELL__ && window.__TIDEWELL__.deliver("floating-voice-level", {"rmsLevel":0.5,"peakLevel":1.0});)");
}

TEST(EmbeddedOrigin, OnlyOurSchemeAndHostWithNothingElse) {
  // After the host the URI may end, or go on with a path, a query or a fragment.
  for (const char* uri : {"tidewell://localhost", "tidewell://localhost/", "tidewell://localhost/index.html?mode=hub",
                          "tidewell://localhost?x", "tidewell://localhost#top"}) {
    EXPECT_TRUE(is_embedded_origin(uri)) << uri;
  }
  // A plain prefix comparison would not do: the first three begin with the full origin text, yet
  // name a longer host, a port or a user part. The upper-case scheme shows that the comparison is
  // case-sensitive.
  for (const char* uri : {"tidewell://localhost.evil.example/", "tidewell://localhost:8080/", "tidewell://localhost@evil/",
                          "tidewell://evil/", "http://localhost/", "https://tidewell.localhost/", "about:blank",
                          "data:text/html,tidewell://localhost/", "", "TIDEWELL://localhost/x"}) {
    EXPECT_FALSE(is_embedded_origin(uri)) << uri;
  }
}

TEST(WindowUri, EmbeddedPagesGoThroughOurSchemeOthersStay) {
  // With or without a leading slash, the page ends up behind exactly one slash.
  EXPECT_EQ(window_uri("index.html?mode=toast"), "tidewell://localhost/index.html?mode=toast");
  EXPECT_EQ(window_uri("/index.html"), "tidewell://localhost/index.html");
  EXPECT_EQ(window_uri("http://127.0.0.1:1421/apps/x/"), "http://127.0.0.1:1421/apps/x/");
  EXPECT_EQ(window_uri("about:blank"), "about:blank");
}

TEST(EventScript, TextReachesThePageOnlyAsJsonLiterals) {
  // The quote in the event name becomes \", so `alert(1)` stays inside the string literal; the
  // payload's line feed becomes \n, as a raw one would break the literal.
  const std::string script = event_delivery_script("hub-switch-view\");alert(1);//", Json("</script>\"\\\n"));
  EXPECT_EQ(script,
            "window.__TIDEWELL__ && window.__TIDEWELL__.deliver(\"hub-switch-view\\\");alert(1);//\", "
            "\"</script>\\\"\\\\\\n\");");
}

TEST(ResolveAsset, FallsBackThroughHtmlIndexAndTheEntryPage) {
  const std::map<std::string, Asset> assets{
      {"index.html", {"text/html", "entry"}},
      {"assets/app.js", {"text/javascript", "js"}},
      {"about.html", {"text/html", "about"}},
      {"docs/index.html", {"text/html", "docs"}},
      {"with space.txt", {"text/plain", "space"}},
  };
  struct Case {
    const char* path;
    const char* key;
  };
  // Keys have no leading slash and the path is percent-decoded before the lookup. "/docs" misses
  // "docs" and "docs.html", then hits "docs/index.html". A missing script also falls through to
  // the entry page, just as the page route "/hub/settings" does.
  for (const Case& c : {Case{"", "index.html"}, Case{"/", "index.html"}, Case{"/index.html", "index.html"},
                        Case{"/assets/app.js", "assets/app.js"}, Case{"/about", "about.html"},
                        Case{"/docs", "docs/index.html"}, Case{"/with%20space.txt", "with space.txt"},
                        Case{"/assets/missing-3f2a.js", "index.html"}, Case{"/hub/settings", "index.html"}}) {
    const auto* hit = resolve_asset(assets, c.path);
    ASSERT_NE(hit, nullptr) << c.path;
    EXPECT_EQ(hit->first, c.key) << c.path;
  }
  // Without an entry page the last fallback fails too; the backend turns this null into a 404.
  const std::map<std::string, Asset> no_entry{{"assets/app.js", {"text/javascript", "js"}}};
  EXPECT_EQ(resolve_asset(no_entry, "/missing.js"), nullptr);
  EXPECT_EQ(resolve_asset(no_entry, "/"), nullptr);
}


struct ListenCase {
  std::string args;
  // Because empty means refused, a row cannot describe an accepted empty list.
  std::vector<std::string> names;  // empty: refused
};

class ListenedEvents : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenedEvents, OnlyAListOfShortNamesIsTaken) {
  const auto& c = GetParam();
  // The decoder takes parsed JSON, so each row must be valid JSON even when its shape is wrong.
  auto names = decode_listened_events(Json::parse(c.args));
  ASSERT_EQ(names.has_value(), !c.names.empty()) << c.args << " " << tw::testing::error_of(names);
  if (names) {
    EXPECT_EQ(*names, c.names);
  }
}

// One bad entry refuses the whole list: ["ok",7] does not yield "ok" alone. The last row is a
// single name of 257 characters, refused for its length.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenedEvents,
    ::testing::Values(ListenCase{R"({"events":["hub-switch-view","local-config-changed"]})",
                                 {"hub-switch-view", "local-config-changed"}},
                      ListenCase{R"({"events":"hub-switch-view"})", {}}, ListenCase{R"({})", {}},
                      ListenCase{R"({"events":["ok",7]})", {}}, ListenCase{R"({"events":["ok",""]})", {}},
                      ListenCase{R"({"events":[")" + std::string(257, 'x') + R"("]})", {}}));
}  // namespace
}  // namespace tw::framework::gtk
