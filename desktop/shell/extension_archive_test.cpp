// The browser extension as a user gets it, both ways, in one run: the application built with its
// embedded table saves it through the download command into the download folder the session
// names, and the built-in web site (the product's own wiring, on its port) serves it. Both are the
// same bytes, and they hold the package under its one top folder, each file as extension/ has it.

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "common/environment.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/web_server/web_server_state.hpp"
#include "tests/support/test_support.hpp"

#ifndef TIDEWELL_EXTENSION_SOURCE_DIR
#error "the extension's source folder must be named"
#endif

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every entry of the archive by name, read with libzip (not with our packer's own logic): the
// bytes of a file, or nothing for a folder. Empty when the archive does not open.
std::map<std::string, std::optional<std::string>> entries_of(const std::string& archive) {
  std::map<std::string, std::optional<std::string>> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) return out;
  zip_t* zip = zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
  if (zip == nullptr) {
    zip_source_free(source);
    zip_error_fini(&error);
    return out;
  }
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    const std::string name = st.name;
    if (name.ends_with("/")) {
      out[name] = std::nullopt;
      continue;
    }
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    const zip_int64_t got = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    if (got == static_cast<zip_int64_t>(bytes.size())) out[name] = std::move(bytes);
  }
  zip_close(zip);
  zip_error_fini(&error);
  return out;
}

// The application as start-up wires it, from an environment of the test's own folders, its loop
// on a thread of its own; the services setup would start are started by the test.
class WiredApp {
 public:
  explicit WiredApp(const Environment& env, const fs::path& data) {
    auto backend = std::make_unique<framework::HeadlessBackend>(data);
    backend_ = backend.get();
    framework::AppBuilder builder(std::move(backend));
    services_ = std::make_shared<const ShellServices>(default_shell_services(env));
    configure_builder(builder, services_);
    builder.setup([](const framework::AppHandle&) -> Status { return {}; });
    auto app = builder.build(context::build_app_context());
    if (!app) throw std::runtime_error(app.error().text);
    app_ = std::make_unique<framework::App>(std::move(*app));
    thread_ = std::thread([this] { (void)app_->run([](const auto&, const auto&) {}); });
    while (!backend_->loop_started()) std::this_thread::yield();
    backend_->drain();
  }
  ~WiredApp() {
    backend_->request_exit(0);
    thread_.join();
  }
  WiredApp(const WiredApp&) = delete;
  WiredApp& operator=(const WiredApp&) = delete;

  framework::AppHandle handle() const { return app_->handle(); }
  const ShellServices& services() const { return *services_; }

  // The command as a window calls it, on the loop thread; its one reply.
  std::optional<framework::CommandReply> call(const std::string& window, const std::string& name) {
    struct Got {
      std::mutex mutex;
      std::optional<framework::CommandReply> reply;
    };
    auto got = std::make_shared<Got>();
    backend_->post_to_main([this, got, call = framework::CommandCall{name, Json::object(), window}] {
      (void)dispatch_ui_command(app_->handle(), *services_, call, [got](framework::CommandReply r) {
        std::lock_guard lk(got->mutex);
        got->reply = std::move(r);
      });
    });
    backend_->drain();
    (void)poll_until(system_clock(), system_clock().now() + std::chrono::seconds(30), std::chrono::milliseconds(5), [&] {
      std::lock_guard lk(got->mutex);
      return got->reply.has_value();
    });
    std::lock_guard lk(got->mutex);
    return got->reply;
  }

 private:
  framework::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<const ShellServices> services_;
  std::unique_ptr<framework::App> app_;
  std::thread thread_;
};

TEST(ExtensionArchive, TheDownloadAndTheWebSiteGiveTheSamePackage) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path config = dir / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  testing::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  const Environment env(std::map<std::string, std::string, std::less<>>{{"HOME", home.string()},
                                                                        {"XDG_CONFIG_HOME", config.string()}});

  WiredApp app(env, dir / "data");
  testing::ProductPortsLock ports;
  ASSERT_OK(app.services().start_web_server(app.handle()));

  const auto reply = app.call("hub", "download_browser_extension_zip");
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value()) << reply->error().dump();
  const fs::path saved = home / "下载" / "quorlink-extension.zip";
  EXPECT_EQ(**reply, (Json{{"filePath", saved.string()}}));
  const std::string downloaded = read_bytes(saved);

  const auto served = my_apps::testing::http_get(web_server::kWebServerPort, "/downloads/quorlink-extension.zip");
  ASSERT_OK(app.services().stop_web_server(app.handle()));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200u);
  EXPECT_NE(served->head.find("Content-Type: application/zip\r\n"), std::string::npos) << served->head;
  ASSERT_FALSE(downloaded.empty());
  // Compared whole, so that one changed byte fails and the report stays short.
  EXPECT_TRUE(served->body == downloaded) << "served " << served->body.size() << " bytes, saved " << downloaded.size();

  const auto entries = entries_of(downloaded);
  const fs::path sources = TIDEWELL_EXTENSION_SOURCE_DIR;
  const std::vector<std::string> files = {
      "manifest.json",      "background.js",      "contentScript.js", "commentEditor.html", "commentEditor.js",
      "popup.html",         "popup.css",          "popup.js",         "devtools.html",      "devtools.js",
      "networkPanel.html",  "networkPanel.css",   "networkPanel.js",  "secretMask.js",      "README.md",
      "icons/icon16.png",   "icons/icon32.png",   "icons/icon48.png", "icons/icon128.png"};
  std::map<std::string, std::optional<std::string>> expected = {{"quorlink-extension/", std::nullopt},
                                                                {"quorlink-extension/icons/", std::nullopt}};
  for (const auto& f : files) expected["quorlink-extension/" + f] = read_bytes(sources / f);
  ASSERT_EQ(entries.size(), 21u);
  for (const auto& [name, bytes] : expected) {
    ASSERT_TRUE(entries.contains(name)) << name;
    EXPECT_EQ(entries.at(name).has_value(), bytes.has_value()) << name;
    if (bytes) {
      EXPECT_TRUE(entries.at(name) == bytes) << name << " differs from " << (sources / name.substr(19));
    }
  }
  std::cout << "extension archive: " << downloaded.size() << " bytes, " << entries.size() << " entries\n";
}

}  // namespace
}  // namespace tw::shell
