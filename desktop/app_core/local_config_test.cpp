/*
 * Exercises the settings document through real files in a temporary directory and a headless
 * application that records emitted events. Most tests build a fresh ConfigApp, act through the
 * commands, then check the file, the returned error text or the number of change events. The
 * concurrency test puts several threads on one file, and the watcher test runs the real polling
 * thread, using its reading counter instead of sleeps to order writes and checks.
 */
#include "desktop/app_core/detail/local_config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/framework/headless/headless_backend.hpp"
#include "tests/support/test_support.hpp"

namespace tw::app_core {
namespace {

namespace fs = std::filesystem;
using framework::HeadlessBackend;

// An application on the headless backend whose loop never runs: enough for files and events.
struct ConfigApp {
  // Declared first and so destroyed last: the directory outlives the application that works in it.
  testing::TempDir dir;
  HeadlessBackend* backend = nullptr;
  std::optional<framework::App> app;
  framework::AppHandle handle;
  ConfigApp() {
    auto b = std::make_unique<HeadlessBackend>(dir.path());
    // The raw pointer is kept before ownership moves into the builder, so that tests can still
    // read the recorded events.
    backend = b.get();
    framework::AppBuilder builder(std::move(b));
    // start_local_config_watch looks this state up in the application, so it must be registered
    // before the build.
    builder.manage_new<RuntimeLocalConfigWatcher>();
    framework::AppContext ctx;
    ctx.identifier = "test";
    ctx.windows = {framework::WindowConfig{.label = "hub"}};
    app.emplace(std::move(*builder.build(ctx)));
    handle = app->handle();
  }
  fs::path file() const { return dir / "tidewell-config.json"; }
  std::size_t changed_events() const {
    std::size_t n = 0;
    for (const auto& e : backend->events())
      if (e.event == "local-config-changed") ++n;
    return n;
  }
};

// Pins the exact bytes: member order, two-space indent and no newline at the end. The padded key
// must be stored trimmed, and one write must give one event.
TEST(LocalConfig, WritesThePrettyDocumentFormat) {
  ConfigApp c;
  ASSERT_OK(write_local_config_value(c.handle, "hub", "  tidewell.settings.v1 ", Json{{"taskConcurrencyLimit", 2}}));
  const std::string text = testing::read_file(c.file());
  // The timestamp differs on each run, so it is taken from the file and put into the expected
  // text; its own form, digits only, is checked separately.
  const std::string updated = Json::parse(text)["updatedAt"];
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"updatedAt\": \"" + updated +
                      "\",\n  \"items\": {\n    \"tidewell.settings.v1\": {\n      \"taskConcurrencyLimit\": 2\n    }\n  }\n}");
  EXPECT_FALSE(updated.empty());
  EXPECT_EQ(updated.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(c.changed_events(), 1u);
  auto value = read_local_config_value(c.handle, "hub", "tidewell.settings.v1");
  ASSERT_OK(value);
  EXPECT_EQ((*value)["taskConcurrencyLimit"], 2);
}

TEST(LocalConfig, KeysAndWindows) {
  ConfigApp c;
  // The bare prefix passes after trimming, "Tidewell.x" fails on case and "tidewellx" on the
  // missing dot.
  EXPECT_EQ(validate_local_config_key(" tidewell. ").value(), "tidewell.");
  EXPECT_EQ(validate_local_config_key("  ").error().text, "配置 key 不能为空");
  EXPECT_EQ(validate_local_config_key("Tidewell.x").error().text, "配置 key 不在允许的 Tidewell 命名空间内");
  EXPECT_EQ(validate_local_config_key("tidewellx").error().text, "配置 key 不在允许的 Tidewell 命名空间内");
  // Window labels match exactly, so "Hub" and the empty label are refused like any other window.
  // Here "result" is refused too: "tidewell.a" is not its item, and removal is closed to it even
  // for the voice settings.
  for (auto window : {"main", "toast", "result", "Hub", ""}) {
    EXPECT_EQ(read_local_config_value(c.handle, window, "tidewell.a").error().text,
              "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
    EXPECT_FALSE(write_local_config_value(c.handle, window, "tidewell.a", 1).has_value());
    EXPECT_FALSE(remove_local_config_value(c.handle, window, "tidewell.voicePolish.v1").has_value());
  }
  // The same windows without "result", which may read and write this one item.
  for (auto window : {"main", "toast", "Hub", ""}) {
    EXPECT_FALSE(read_local_config_value(c.handle, window, "tidewell.voicePolish.v1").has_value()) << window;
    EXPECT_FALSE(write_local_config_value(c.handle, window, "tidewell.voicePolish.v1", 1).has_value()) << window;
  }
  // A refused write must stop before the file is created, not merely return an error.
  EXPECT_FALSE(fs::exists(c.file()));
}

// The result window's retry reads and writes the voice settings, and nothing else.
TEST(LocalConfig, TheResultWindowReachesOnlyTheVoiceSettings) {
  ConfigApp c;
  // Puts a real item in place, so the refusals below concern an existing value, and the last check
  // can show that it was left alone.
  ASSERT_OK(write_local_config_value(c.handle, "hub", "tidewell.a", 1));
  EXPECT_TRUE(read_local_config_value(c.handle, "result", "tidewell.voicePolish.v1")->is_null());
  ASSERT_OK(write_local_config_value(c.handle, "result", "tidewell.voicePolish.v1", Json{{"textModelId", "m"}}));
  EXPECT_EQ(*read_local_config_value(c.handle, "hub", "tidewell.voicePolish.v1"), (Json{{"textModelId", "m"}}));
  EXPECT_EQ(*read_local_config_value(c.handle, "result", "tidewell.voicePolish.v1"), (Json{{"textModelId", "m"}}));
  // The access check sees the key untrimmed, so the leading space makes it a different key and the
  // hub rule applies.
  EXPECT_FALSE(read_local_config_value(c.handle, "result", " tidewell.voicePolish.v1").has_value());
  EXPECT_FALSE(read_local_config_value(c.handle, "result", "tidewell.a").has_value());
  EXPECT_FALSE(read_local_config_snapshot(c.handle, "result").has_value());
  EXPECT_EQ(*read_local_config_value(c.handle, "hub", "tidewell.a"), Json(1));
}

TEST(LocalConfig, NullAbsentAndRemoval) {
  ConfigApp c;
  ASSERT_OK(write_local_config_value(c.handle, "hub", "tidewell.a", nullptr));
  EXPECT_TRUE(read_local_config_value(c.handle, "hub", "tidewell.a")->is_null());
  auto doc = read_local_config_document(c.handle);
  // Only the document tells a stored null from an absent item; the read command returns null for
  // both.
  EXPECT_TRUE(doc->items.contains("tidewell.a"));
  ASSERT_OK(remove_local_config_value(c.handle, "hub", "tidewell.absent"));
  ASSERT_OK(remove_local_config_value(c.handle, "hub", " tidewell.a"));
  EXPECT_FALSE(read_local_config_document(c.handle)->items.contains("tidewell.a"));
  // One event each for the null write, the removal of the absent key and the real removal: a
  // removal that finds nothing still counts as a write.
  EXPECT_EQ(c.changed_events(), 3u);
}

TEST(LocalConfig, BadDocumentsGiveTheirTextAndAreNeverOverwritten) {
  // Each row pairs file content with the start of its error text. The prefix shows which step
  // refused it: reading for bad UTF-8, parsing for bad structure, or the version check for a
  // well-formed document numbered 2.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{}", "解析本地配置文件失败："},
      {R"({"version":1,"updatedAt":"","items":{}} x)", "解析本地配置文件失败："},
      {R"({"version":1,"version":1,"updatedAt":"","items":{}})", "解析本地配置文件失败："},
      {R"({"version":"1","updatedAt":"","items":{}})", "解析本地配置文件失败："},
      {R"({"version":1,"updatedAt":"","items":[]})", "解析本地配置文件失败："},
      {R"({"version":-1,"updatedAt":"","items":{}})", "解析本地配置文件失败："},
      {R"({"version":2,"updatedAt":"","items":{}})", "本地配置版本不受支持：期望 1，实际 2"},
      {R"({"version":1,"updatedAt":"","updatedAt":"","items":{}})", "解析本地配置文件失败："},
      {R"({"version":1,"updatedAt":"","items":{},"items":{}})", "解析本地配置文件失败："},
      // Not UTF-8: the file cannot be read as text, before any parsing.
      {"\xff\xfe{", "读取本地配置文件失败："},
      {"{\"version\":1,\"updatedAt\":\"\",\"items\":{\"tidewell.a\":\"\xc3\x28\"}}", "读取本地配置文件失败："},
  };
  for (const auto& [content, expected] : rows) {
    // A new application for each row keeps the event count and the file independent of the rows
    // before it.
    ConfigApp c;
    testing::write_file(c.file(), content);
    auto r = read_local_config_document(c.handle);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_TRUE(r.error().text.starts_with(expected)) << r.error().text;
    // The write reads the document first and must fail with it, leaving the bytes unchanged and
    // sending no event.
    EXPECT_FALSE(write_local_config_value(c.handle, "hub", "tidewell.a", 1).has_value());
    EXPECT_EQ(testing::read_file(c.file()), content);
    EXPECT_EQ(c.changed_events(), 0u);
  }
}

TEST(LocalConfig, RepeatsOutsideTheThreeMembersDoNotBlockTheDocument) {
  ConfigApp c;
  testing::write_file(c.file(), R"({"version":1,"updatedAt":"5","extra":1,"extra":2,)"
                                R"("items":{"tidewell.a":{"k":1,"k":2},"tidewell.b":true}})");
  auto r = read_local_config_document(c.handle);
  ASSERT_OK(r);
  // Within an item the last repeat wins, so k is 2.
  EXPECT_EQ(r->items["tidewell.a"], (Json{{"k", 2}}));
  // A write must also get through such a document and keep the items it did not touch, such as
  // "tidewell.b".
  ASSERT_OK(write_local_config_value(c.handle, "hub", "tidewell.c", 3));
  auto again = read_local_config_document(c.handle);
  ASSERT_OK(again);
  EXPECT_EQ(again->items["tidewell.b"], true);
  EXPECT_EQ(again->items["tidewell.c"], 3);
}

TEST(LocalConfig, EmptyAndMissingFilesAreTheEmptyDocument) {
  ConfigApp c;
  auto missing = read_local_config_document(c.handle);
  ASSERT_OK(missing);
  EXPECT_EQ(missing->version, 1u);
  EXPECT_TRUE(missing->updated_at.empty());
  // Whitespace alone counts as an empty document, not as a parse error.
  testing::write_file(c.file(), " \n\t ");
  auto blank = read_local_config_document(c.handle);
  ASSERT_OK(blank);
  EXPECT_TRUE(blank->items.empty());
  // Members beside the three are ignored.
  testing::write_file(c.file(), R"({"version":1,"updatedAt":"5","items":{"tidewell.x":true},"extra":0})");
  EXPECT_EQ(read_local_config_document(c.handle)->items["tidewell.x"], true);
}

// Eight threads write 25 distinct keys each, so 200 items must remain. If the read and the write
// were not under one lock, writers would overwrite each other's additions and the count would fall
// short.
TEST(LocalConfig, ConcurrentWritersLoseNothing) {
  ConfigApp c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = update_local_config(c.handle, [&](Json& items) -> Status {
          items["tidewell.w" + std::to_string(t) + "." + std::to_string(i)] = i;
          return {};
        });
        // A failed assertion inside the lambda ends only this thread's loop; the size check below
        // then fails as well.
        ASSERT_TRUE(r.has_value());
      }
    });
  for (auto& t : threads) t.join();
  auto doc = read_local_config_document(c.handle);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->items.size(), 200u);
}

TEST(LocalConfig, WatcherAnnouncesOutsideChangesAndDeletion) {
  ConfigApp c;
  ASSERT_OK(start_local_config_watch(c.handle, "hub"));
  ASSERT_OK(start_local_config_watch(c.handle, "hub"));  // a second start does nothing
  EXPECT_FALSE(start_local_config_watch(c.handle, "main").has_value());
  auto& watcher = c.handle.state<RuntimeLocalConfigWatcher>();
  // A change is seen by the first reading that starts after it: waiting for two more readings
  // than there were when the change ended covers a reading already under way.
  auto after_two_readings = [&] {
    watcher.wait_for_readings(watcher.readings() + 2);
    return c.changed_events();
  };
  // Without this wait the write below could land before the baseline reading and would never be
  // announced.
  watcher.wait_for_readings(1);  // the watcher knows the file as it was
  LocalConfigDocument doc;
  doc.items["tidewell.outside"] = "x";
  // The path-level write sends no event of its own, so the single event counted next can only come
  // from the watcher.
  ASSERT_OK(write_local_config_document_at(c.file(), doc));
  EXPECT_EQ(after_two_readings(), 1u);
  EXPECT_EQ(after_two_readings(), 1u);  // an unchanged file is not announced again
  fs::remove(c.file());
  // Deletion turns the modification time into 0, which differs from the last reading, and the
  // event then carries the empty default document.
  EXPECT_EQ(after_two_readings(), 2u);
  auto events = c.backend->events();
  EXPECT_TRUE(events.back().payload["items"].empty());
  EXPECT_EQ(events.back().payload["version"], 1);
}

// A poisoned start flag must come back as an error text, not as a second thread or a silent
// success.
TEST(LocalConfig, PoisonedWatcherLock) {
  ConfigApp c;
  c.handle.state<RuntimeLocalConfigWatcher>().started.poison();
  EXPECT_EQ(start_local_config_watch(c.handle, "hub").error().text, "启动配置监听失败：状态锁已损坏");
}

}  // namespace
}  // namespace tw::app_core
