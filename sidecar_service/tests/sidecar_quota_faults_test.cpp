// The daily quota file damaged or replaced under the running binary: every model request is
// refused as "quota store unavailable", and nothing keeps counting into files nobody reads.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kWebView = {{"Origin", "tidewell://localhost"}};

// A body that fails validation: it has passed the window and the quota by then, so it counts.
HttpReply counted_request(const Sidecar& s) { return http_request(s.port(), "POST", "/v1/text/process", kWebView, "{}"); }

std::int64_t count_in(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT COALESCE(SUM(request_count), 0) FROM client_daily_usage");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Files the process still holds although they are gone from the folder: a connection writing there
// counts requests nobody will ever read.
std::vector<std::string> deleted_files_held(pid_t pid, const std::string& name) {
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.find(name) != std::string::npos && target.find("(deleted)") != std::string::npos) {
      held.push_back(target);
    }
  }
  return held;
}

void write_over(const fs::path& file, const std::string& bytes, int flags) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | flags));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void remove_logs(const fs::path& file) {
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
}

TEST(SidecarQuotaFaults, ADamagedOrReplacedQuotaFileRefusesWithoutCounting) {
  struct Row {
    std::string fault;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Row> rows = {
      {"overwritten in place, logs removed",
       [](const fs::path& f) {
         write_over(f, std::string(static_cast<std::size_t>(fs::file_size(f)), 'x'), 0);
         remove_logs(f);
       }},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"truncated, logs removed",
       [](const fs::path& f) {
         fs::resize_file(f, 0);
         remove_logs(f);
       }},
      {"replaced by another file",
       [](const fs::path& f) {
         const fs::path other = f.string() + ".other";
         std::ofstream(other) << "not a database";
         fs::rename(other, f);
       }},
      {"replaced, logs removed",
       [](const fs::path& f) {
         const fs::path other = f.string() + ".other";
         std::ofstream(other) << std::string(8192, '\0');
         fs::rename(other, f);
         remove_logs(f);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    Sidecar s({.frame = "{\"modelCatalog\":null,\"privateRpc\":null}\n"});
    ASSERT_TRUE(s.healthy());
    const fs::path quota = s.dir() / "data/quota.sqlite3";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(counted_request(s).status, 422);
    ASSERT_EQ(count_in(quota), 3);

    row.apply(quota);
    for (int i = 0; i < 3; ++i) {
      const auto r = counted_request(s);
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.json()["error"]["code"], "QUOTA_STORE_UNAVAILABLE") << r.body;
      EXPECT_EQ(r.json()["error"]["message"], "额度服务暂不可用。");
      EXPECT_EQ(r.header("retry-after"), "5");
    }
    EXPECT_EQ(deleted_files_held(s.pid(), "quota.sqlite3"), std::vector<std::string>{});

    // A sound file put back is counted from its own rows on.
    remove_logs(quota);
    fs::remove(quota);
    {
      SQLite::Database db(quota.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(
          "CREATE TABLE client_daily_usage (client_id TEXT NOT NULL, quota_date TEXT NOT NULL,"
          " request_count INTEGER NOT NULL, PRIMARY KEY (client_id, quota_date))");
    }
    EXPECT_EQ(counted_request(s).status, 422);
    EXPECT_EQ(count_in(quota), 1);
  }
}

}  // namespace
}  // namespace tw::sidecar_service::testing
