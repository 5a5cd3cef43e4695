#include "desktop/framework/page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/framework/headless/headless_backend.hpp"

namespace tw::framework {
namespace {

std::vector<std::pair<std::string, int>> pairs(const std::vector<PageEvents::Event>& events) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& e : events) out.emplace_back(e.name, e.payload.get<int>());
  return out;
}

TEST(PageEvents, WhatIsSentBeforeThePageListensArrivesWhenItDoesInTheOrderSent) {
  PageEvents page;
  for (auto [name, n] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}}) {
    EXPECT_FALSE(page.emit({name, OrderedJson(n)}).has_value()) << name << n;
  }
  // The names one task of the page listens to arrive together, in the order sent.
  EXPECT_EQ(pairs(page.listen({"b", "a"})), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"a", 3}, {"b", 5}}));
  EXPECT_EQ(page.kept(), 1U);
  // Listened names go out at once from now on; a name listened to again hands over nothing twice.
  auto now = page.emit({"a", OrderedJson(6)});
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->payload, OrderedJson(6));
  EXPECT_TRUE(page.listen({"a"}).empty());
  EXPECT_EQ(pairs(page.listen({"c"})), (std::vector<std::pair<std::string, int>>{{"c", 4}}));
  EXPECT_EQ(page.kept(), 0U);
}

TEST(PageEvents, ANewPageListensToNothingAndAWindowWithoutAPageHearsEverything) {
  PageEvents page;
  (void)page.listen({"a"});
  page.page_started();
  EXPECT_FALSE(page.emit({"a", OrderedJson(1)}).has_value()) << "the new page has no listener yet";
  EXPECT_EQ(pairs(page.listen({"a"})), (std::vector<std::pair<std::string, int>>{{"a", 1}}));

  PageEvents no_page(true);
  EXPECT_TRUE(no_page.emit({"anything", OrderedJson(1)}).has_value());
  no_page.page_started();
  EXPECT_FALSE(no_page.emit({"anything", OrderedJson(2)}).has_value());
}

TEST(PageEvents, OnlyTheNewestOfANameThePageNeverListensToAreKept) {
  PageEvents page;
  const int sent = static_cast<int>(PageEvents::kKeptPerName) + 5;
  for (int i = 0; i < sent; ++i) (void)page.emit({"never", OrderedJson(i)});
  (void)page.emit({"later", OrderedJson(-1)});
  EXPECT_EQ(page.kept(), PageEvents::kKeptPerName + 1);
  EXPECT_EQ(pairs(page.listen({"later"})), (std::vector<std::pair<std::string, int>>{{"later", -1}}));
  const auto kept = page.listen({"never"});
  ASSERT_EQ(kept.size(), PageEvents::kKeptPerName);
  EXPECT_EQ(kept.front().payload, OrderedJson(5)) << "the oldest went first";
  EXPECT_EQ(kept.back().payload, OrderedJson(sent - 1));
}

// The headless backend keeps events for a page a test loaded, both those sent to all windows and
// those sent to one, and shows them as delivered only once that page listens.
TEST(PageEvents, TheHeadlessBackendHoldsEventsForAPageThatStillLoads) {
  HeadlessBackend b;
  for (const char* label : {"main", "hub"}) {
    WindowConfig c;
    c.label = label;
    ASSERT_TRUE(b.create_window(c).has_value());
  }
  b.load_page("hub");
  ASSERT_TRUE(b.emit(std::string("hub"), "hub-switch-view", OrderedJson("settings")).has_value());
  ASSERT_TRUE(b.emit(std::nullopt, "local-config-changed", OrderedJson(1)).has_value());
  ASSERT_TRUE(b.emit(std::string("hub"), "hub-switch-view", OrderedJson("permission")).has_value());
  // `main` listens to everything: it got its copy of the event to all windows at once.
  auto seen = [&] {
    std::vector<std::string> out;
    for (const auto& e : b.events()) out.push_back(e.window.value_or("*") + " " + e.event + " " + e.payload_text);
    return out;
  };
  EXPECT_EQ(seen(), (std::vector<std::string>{"main local-config-changed 1"}));
  b.page_listens("hub", {"local-config-changed", "hub-switch-view"});
  EXPECT_EQ(seen(), (std::vector<std::string>{"main local-config-changed 1", "hub hub-switch-view \"settings\"",
                                              "hub local-config-changed 1", "hub hub-switch-view \"permission\""}));
  ASSERT_TRUE(b.emit(std::nullopt, "local-config-changed", OrderedJson(2)).has_value());
  EXPECT_EQ(seen().back(), "* local-config-changed 2") << "every page listens again: one event to all";
}

}  // namespace
}  // namespace tw::framework
