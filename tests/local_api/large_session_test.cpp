// A Codex session file far past the thread messages' scan bound, read the whole way a client reads
// it: the public messages route of the real sidecar child, the private RPC socket and the desktop's
// reader in this process. The answer is the bound's failure, and the reader reads no more of the
// file than the bound and one line, also when a line past the bound could not be read at all.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/environment.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "desktop/codex_reader/detail/thread_detail.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/whole_app.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using sidecar_service::testing::http_request;
using sidecar_service::testing::HttpReply;

constexpr int kPort = 18080;
constexpr const char* kThread = "019a0000-0000-7000-8000-000000000600";
constexpr std::uint64_t kFileBytes = 600'000'000;

class LargeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "home");
    fixtures::CodexHome codex(root_.path() / "codex");
    codex.write_offline_config();
    session_file_ = codex.write_session({.id = kThread, .cwd = "/work/app"});
    fixtures::write_session_of_size(session_file_, kFileBytes);
    // The state database knows the thread, so that nothing but the scan reads the file.
    codex.write_state_database({{.id = kThread, .title = "大文件", .updated_at = 1786441800,
                                 .rollout_path = session_file_.string(), .cwd = "/work/app"}});
    const char* path = std::getenv("PATH");
    const Environment env({{"HOME", (root_.path() / "home").string()},
                           {"XDG_DATA_HOME", (root_.path() / "data").string()},
                           {"CODEX_HOME", (root_.path() / "codex").string()},
                           {"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
    const auto started = app_.start(env);
    ASSERT_TRUE(started.has_value()) << started.error().text;
  }

  void TearDown() override { app_.stop(); }

  // First of all, so that it is held from before the start to after the stop.
  testing::ProductPortsLock ports_;
  testing::TempDir root_;
  fs::path session_file_;
  testing::WholeApp app_;
};

TEST_F(LargeSession, AFileFarPastTheBoundIsRefusedHavingReadOnlyTheBound) {
  ASSERT_TRUE(testing::wait_healthy(kPort));
  const HttpReply approved = testing::request_approved_token(app_.backend(), kPort, {}, R"({"name":"大文件"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string token = approved.json()["accessToken"].get<std::string>();
  const auto read_messages = [&] {
    return http_request(kPort, "GET", std::string("/v1/codex/threads/") + kThread + "/messages?limit=200",
                        {{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token}});
  };

  for (const char* stage : {"valid records only", "an unreadable line and a message past the bound"}) {
    SCOPED_TRACE(stage);
    const std::uint64_t read_before = fixtures::bytes_read_by_this_process();
    const HttpReply r = read_messages();
    const std::uint64_t read = fixtures::bytes_read_by_this_process() - read_before;
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "CODEX_SESSION_DETAIL_SCAN_TOO_LARGE") << r.body;
    EXPECT_EQ(r.json()["error"]["message"],
              "Codex 会话详情扫描超过 268435456 字节，已停止加载（错误码：CODEX_SESSION_DETAIL_SCAN_TOO_LARGE）");
    // Everything this process read meanwhile: the scan's bound of the file, at most one line more
    // where the scan's pieces meet, and the few bytes of the request itself.
    EXPECT_GE(read, codex::kDetailScanLimit);
    EXPECT_LE(read, codex::kDetailScanLimit + codex::kSessionFrameLimit);

    std::ofstream grow(session_file_, std::ios::binary | std::ios::app);
    grow << std::string(codex::kSessionFrameLimit + 1, 'x') << "\n" << fixtures::user_turn("ts", "late")[1] << "\n";
  }
}

}  // namespace
}  // namespace tw
