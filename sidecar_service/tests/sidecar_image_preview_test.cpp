// Black-box tests of the local image preview: which paths it serves from the home folder, which
// pages may ask, and that the public tunnel's port serves nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

namespace fs = std::filesystem;

// Default headers of `get`. They carry an origin that the service accepts, so a refusal on the
// main port comes from the path and not from the caller.
const std::vector<std::pair<std::string, std::string>> kWebView = {{"Origin", "tidewell://localhost"}};

// Missing parent folders are made first, so fixtures can be written in any order. The stream is a
// temporary that ends with the statement, so the bytes are flushed and the file closed before the
// next step.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Escapes every byte except letters and digits, so even '/', '.' and '~' reach the service
// encoded: "~/中" becomes "%7E%2F%E4%B8%AD". The loop variable must be unsigned: a negative value
// would be invalid for `isalnum` and would index before the start of `hex`.
std::string percent_encode_all(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: '/' is 0x2F and gives "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Each test gets its own home folder, files outside it and a running sidecar whose HOME points at
// that folder.
class SidecarImagePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    write_file(home_ / "pics/a.png", "\x89PNG-small");
    write_file(home_ / "pics/b.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
    write_file(home_ / "pics/note.txt", "text");
    write_file(home_ / "Pics Upper/A.PNG", "upper");
    write_file(home_ / "中文/图.webp", "webp");
    // A folder with an image's extension: its name alone would pass, so the 415 expected for it
    // depends on the kind of file.
    fs::create_directories(home_ / "pics/folder.png");
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang; the table
    // expects a prompt 415 instead.
    ASSERT_EQ(::mkfifo((home_ / "pics/fifo.png").c_str(), 0600), 0);
    write_file(dir_ / "outside/secret.png", "secret");
    // "home2" begins with the same characters as "home", which catches a check that compares path
    // strings without a separator.
    write_file(dir_ / "home2/x.png", "sibling");
    // This link stays inside the home folder and is still expected to be refused, unlike the next
    // two, whose targets lie outside.
    fs::create_symlink(home_ / "pics/a.png", home_ / "pics/link.png");
    fs::create_symlink(dir_ / "outside/secret.png", home_ / "pics/out.png");
    fs::create_symlink(dir_ / "outside", home_ / "linkdir");
    // A fixed seed gives the same bytes on every run. The size is 9437307 bytes, not a whole
    // number of MiB, so a transfer in even blocks ends with a short one.
    std::mt19937 rng(7);
    big_.resize(9 * 1024 * 1024 + 123);
    for (auto& c : big_) c = static_cast<char>(rng());
    write_file(home_ / "pics/big.jpg", big_);

    // The port must be known before the start, because the sidecar learns it from its environment.
    relay_port_ = tw::testing::reserve_port();
    sidecar_ = std::make_unique<Sidecar>(SidecarOptions{
        .frame = Sidecar::frame(nullptr, nullptr),
        .env = {{"HOME", home_.string()}, {"TARVIK_SIDECAR_RELAY_PORT", std::to_string(relay_port_)}}});
    // A fatal failure here keeps the test body from running against a service that never came up.
    ASSERT_TRUE(sidecar_->healthy());
  }
  HttpReply get(int port, const std::string& encoded_path,
                const std::vector<std::pair<std::string, std::string>>& headers = kWebView) {
    // The path goes into the target unchanged, so callers must encode bytes such as the space in
    // "Pics Upper", which would otherwise split the request line.
    return http_request(port, "GET", "/v1/local-images/preview?path=" + encoded_path, headers);
  }
  tw::testing::TempDir dir_;
  fs::path home_;
  std::string big_;
  int relay_port_ = 0;
  // Declared after `dir_`, so it is destroyed first and the sidecar goes before the folder it
  // serves.
  std::unique_ptr<Sidecar> sidecar_;
};

TEST_F(SidecarImagePreview, PathsOnTheMainPortAndOnTheRelayPort) {
  struct Row {
    std::string path;  // as sent in the query, percent-encoded where it says so
    int status;
    std::string code;  // for failures
    std::string type;  // for files
    std::string body;  // for files, empty: not compared
  };
  const std::string home = home_.string();
  const std::string outside = (dir_ / "outside/secret.png").string();
  // Dots are judged by where they lead: "~/pics/../pics/a.png" is served, while "~/pics/.." is the
  // home folder itself and gets 415. "%252E%252E%252Fa.png" decodes once to "%2E%2E%2Fa.png", a
  // relative path, hence 403. The last row is 4097 characters long.
  const std::vector<Row> rows = {
      {"~/pics/a.png", 200, "", "image/png", "\x89PNG-small"},
      {percent_encode_all(home + "/pics/a.png"), 200, "", "image/png", "\x89PNG-small"},
      {"~/pics/../pics/a.png", 200, "", "image/png", "\x89PNG-small"},
      {percent_encode_all("~/Pics Upper/A.PNG"), 200, "", "image/png", "upper"},
      {percent_encode_all("~/中文/图.webp"), 200, "", "image/webp", "webp"},
      {"~/pics/b.svg", 200, "", "image/svg+xml", ""},
      {"~/../outside/secret.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"~/pics/../../outside/secret.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {percent_encode_all("~/pics/../../outside/secret.png"), 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"%7E%2F%2E%2E%2Foutside%2Fsecret.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {percent_encode_all(outside), 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {percent_encode_all((dir_ / "home2/x.png").string()), 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"/etc/passwd", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"relative/a.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"~/pics/link.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"~/pics/out.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"~/linkdir/secret.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"~/pics/folder.png", 415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "", ""},
      {"~/pics/fifo.png", 415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "", ""},
      {"~/pics/note.txt", 415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "", ""},
      {"~/pics", 415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "", ""},
      {"~/pics/..", 415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "", ""},
      {"~/pics/missing.png", 404, "LOCAL_IMAGE_NOT_FOUND", "", ""},
      {"~/nowhere/a.png", 404, "LOCAL_IMAGE_NOT_FOUND", "", ""},
      {"%252E%252E%252Fa.png", 403, "LOCAL_IMAGE_PATH_FORBIDDEN", "", ""},
      {"", 422, "VALIDATION_ERROR", "", ""},
      {"%20%20", 422, "VALIDATION_ERROR", "", ""},
      {"~/" + std::string(4095, 'a'), 422, "VALIDATION_ERROR", "", ""},
  };
  const std::map<int, std::string> messages = {{403, "本机图片路径不在允许范围内。"},
                                               {404, "本机图片不存在。"},
                                               {415, "只支持预览常见图片文件。"},
                                               {422, "请求字段校验失败。"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.substr(0, 80));
    const auto r = get(sidecar_->port(), row.path);
    // A wrong status ends the whole test, since the checks below read the body according to the
    // expected status.
    ASSERT_EQ(r.status, row.status) << r.body.substr(0, 200);
    if (row.status == 200) {
      EXPECT_EQ(r.header("content-type"), row.type);
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.header("cache-control"), "no-store");
      // An SVG can carry script, as b.svg does; the sandbox policy stops it from running when the
      // image is opened as a document.
      EXPECT_EQ(r.header("content-security-policy"), row.type == "image/svg+xml" ? "sandbox" : "");
      if (!row.body.empty()) {
        EXPECT_EQ(r.body, row.body);
      }
    } else {
      EXPECT_EQ(r.json()["error"]["code"], row.code);
      EXPECT_EQ(r.json()["error"]["message"], messages.at(row.status));
      // An error never names a path of the machine.
      EXPECT_EQ(r.body.find(home), std::string::npos);
    }
    // The tunnel's port is public: no path passes there, whatever the page says it is.
    const auto relayed = get(relay_port_, row.path);
    // Only the field check answers before the access check. Served, forbidden, missing and
    // unsupported paths all get the same 401, so the answer doesn't tell whether a file exists.
    const int expected = row.status == 422 ? 422 : 401;
    ASSERT_EQ(relayed.status, expected) << relayed.body.substr(0, 200);
    if (expected == 401) {
      EXPECT_EQ(relayed.json()["error"]["code"], "LOCAL_IMAGE_PREVIEW_FORBIDDEN");
      EXPECT_EQ(relayed.json()["error"]["message"], "本机图片预览只允许本机页面访问。");
    }
  }
}

TEST_F(SidecarImagePreview, ALargeImageArrivesWhole) {
  const auto r = get(sidecar_->port(), "~/pics/big.jpg");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.header("content-length"), std::to_string(big_.size()));
  // Compared inside `EXPECT_TRUE` so that a mismatch prints two sizes and not megabytes of binary
  // data.
  EXPECT_TRUE(r.body == big_) << "received " << r.body.size() << " of " << big_.size() << " bytes";
  // The service goes on serving after a file answer ends its connection.
  EXPECT_EQ(http_request(sidecar_->port(), "GET", "/health").status, 200);
}

TEST_F(SidecarImagePreview, OnlyTheDesktopsOwnPagesMayAsk) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Path and port stay fixed, so the headers alone decide. Spaces around an origin are tolerated,
  // but the port must match: 1421 passes and 8000 does not. "localhost.example.com" catches a
  // prefix comparison, and "evil@localhost:1421" is refused although its host part is localhost.
  const std::vector<Row> rows = {
      {{{"Origin", "tidewell://localhost"}}, 200},
      {{{"Origin", " http://127.0.0.1:1421 "}}, 200},
      {{{"Origin", "http://localhost:1421"}}, 200},
      {{{"Origin", "http://[::1]:1421"}}, 200},
      {{{"Referer", "http://localhost:1421/index.html?mode=hub"}}, 200},
      {{{"Referer", "tidewell://localhost/index.html?mode=main"}}, 200},
      {{}, 401},
      {{{"Origin", "http://192.168.1.20:1421"}}, 401},
      {{{"Origin", "http://10.0.0.2"}}, 401},
      {{{"Origin", "http://localhost:8000"}}, 401},  // another local server, a hosted app say
      {{{"Origin", "https://example.com"}}, 401},
      {{{"Origin", "http://evil@localhost:1421"}}, 401},
      {{{"Referer", "http://localhost.example.com:1421/"}}, 401},
      {{{"Origin", "https://example.com"}, {"Referer", "http://localhost:1421/"}}, 401},  // origin decides
  };
  for (const auto& row : rows) {
    const auto r = get(sidecar_->port(), "~/pics/a.png", row.headers);
    // The row without headers has no first element to name, so it is reported as "none".
    EXPECT_EQ(r.status, row.status) << (row.headers.empty() ? "none" : row.headers[0].second);
    if (row.status == 401) {
      EXPECT_EQ(r.json()["error"]["code"], "LOCAL_IMAGE_PREVIEW_FORBIDDEN");
    }
  }
}

}  // namespace
}  // namespace tw::sidecar_service::testing
