// A private text model's whole road through the running application: the hub saves it (the probe
// reaches a loopback endpoint), its key goes into a real Secret Service and never into the file,
// the sidecar child's catalog is reloaded, an outside client holding an approved App access token
// has text processed by it, and the hub deletes it again. Everything this test starts is reaped.

#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/credential_store.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/shell/app.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "sidecar_service/tests/test_upstream.hpp"
#include "tests/support/test_support.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::http_request;
using sidecar_service::testing::HttpReply;
using sidecar_service::testing::TestUpstream;
using sidecar_service::testing::UpstreamAnswer;

constexpr int kPort = 18080;
constexpr const char* kKey = "sk-road-私钥-0123456789";
constexpr const char* kModelName = "road-text-model";
const std::string kPublicOrigin = "https://example.com";

const char* const kDictateSystemPrompt =
    "你是中文文本保真处理助手。你正在处理语音转文字后的口述原文，目标是保真整理。只修正明显错别字、标点、断句和轻微口语连接，"
    "让文字更易读。必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息、改变立场或把不确定内容改成确定表达。如果某句话不够通顺但含义不明确，宁可保留原句。"
    "输出前逐项自查：是否遗漏数字、否定、条件、因果、转折或关键对象；如有遗漏，必须恢复。只输出最终文本，不解释处理过程；"
    "禁止输出原文、词典、当前输入应用、风格要求等参考标签。";

struct ProcEntry {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  std::string argv0;
};

std::vector<ProcEntry> processes() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    std::istringstream rest(line.substr(close + 2));
    long ppid = 0, group = 0;
    rest >> p.state >> ppid >> group;
    p.ppid = static_cast<pid_t>(ppid);
    p.group = static_cast<pid_t>(group);
    std::ifstream cmd(entry.path() / "cmdline");
    std::getline(cmd, p.argv0, '\0');
    out.push_back(std::move(p));
  }
  return out;
}

// The group of the sidecar this process started, once it runs.
pid_t sidecar_group() {
  for (const auto& p : processes()) {
    if (p.ppid == ::getpid() && fs::path(p.argv0).filename() == "tidewell-ai-sidecar") return p.group;
  }
  return 0;
}

// Everything left that this process must still answer for: its children (zombies included, since
// an unreaped child is a leak too) and any live member of the sidecar's group.
std::vector<std::string> leftovers(pid_t group) {
  std::vector<std::string> left;
  for (const auto& p : processes()) {
    if (p.ppid == ::getpid() || (group > 0 && p.group == group && p.state != 'Z')) {
      left.push_back(std::to_string(p.pid) + " " + p.state + " " + p.argv0);
    }
  }
  return left;
}

std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// A session bus of the test's own with an unlocked keyring daemon on it. The bus starts no
// services by itself, so the only Secret Service is the daemon started here. The address is put
// into this process's environment before anything asks the credential store (the store finds its
// bus once per process); the application itself only gets the values of its `Environment`.
class SecretService {
 public:
  explicit SecretService(const fs::path& dir) : dir_(dir) {
    testing::write_file(dir_ / "bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:tmpdir=" + dir_.string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n");
    process::SpawnOptions bus;
    bus.program = "/usr/bin/dbus-daemon";
    bus.args = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"};
    bus.env_set = {{"HOME", dir_.string()}};
    auto b = process::spawn(bus);
    if (!b) {
      problem_ = "dbus-daemon: " + b.error().text;
      return;
    }
    bus_.emplace(std::move(*b));
    auto address = read_line(bus_->stdout_fd(), 10s);
    if (!address) {
      problem_ = "dbus-daemon printed no address";
      return;
    }
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);

    process::SpawnOptions keyring;
    keyring.program = "/usr/bin/gnome-keyring-daemon";
    keyring.args = {"--foreground", "--unlock", "--components=secrets"};
    keyring.env_set = {{"DBUS_SESSION_BUS_ADDRESS", *address},
                       {"HOME", dir_.string()},
                       {"XDG_DATA_HOME", (dir_ / "data").string()},
                       {"XDG_RUNTIME_DIR", dir_.string()}};
    keyring.env_unset = {"DISPLAY", "GNOME_KEYRING_CONTROL"};
    keyring.in = process::Stdio::pipe;
    keyring.out = process::Stdio::null;
    keyring.err = process::Stdio::null;
    auto k = process::spawn(keyring);
    if (!k) {
      problem_ = "gnome-keyring-daemon: " + k.error().text;
      return;
    }
    keyring_.emplace(std::move(*k));
    const std::string password = "tidewell-road-password";
    if (::write(keyring_->stdin_fd(), password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
      problem_ = "the keyring daemon took no password";
      return;
    }
    keyring_->close_stdin();
    // The first calls race the daemon's claim of its name on the bus.
    for (int attempt = 0; attempt < 100 && !store_; ++attempt) {
      auto s = platform::make_secret_service_credential_store();
      if (s->set("com.tidewell.road-test", "warm-up", "x")) {
        store_ = s;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!store_) problem_ = "the keyring daemon never answered on " + *address;
  }
  ~SecretService() { stop(); }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // Empty when the service answers.
  const std::string& problem() const { return problem_; }
  platform::CredentialStore& store() { return *store_; }

  void stop() {
    store_.reset();
    if (keyring_ && keyring_->running()) keyring_->terminate(2000ms);
    if (bus_ && bus_->running()) bus_->terminate(2000ms);
  }

 private:
  fs::path dir_;
  std::optional<process::Child> bus_;
  std::optional<process::Child> keyring_;
  std::optional<testing::ScopedEnv> env_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::string problem_;
};

class ModelsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_.emplace(root_ / "secrets");
    ASSERT_EQ(secrets_->problem(), "");
    const char* path = std::getenv("PATH");
    env_ = Environment({{"HOME", (root_ / "home").string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
    fs::create_directories(root_ / "home");
    auto data_dir = framework::default_app_data_dir(context::kIdentifier, env_);
    ASSERT_TRUE(data_dir.has_value());
    data_dir_ = *data_dir;
    auto backend = std::make_unique<framework::HeadlessBackend>(*data_dir);
    backend_ = backend.get();
    auto app = shell::build_headless_application(env_, std::move(backend));
    ASSERT_TRUE(app.has_value()) << app.error().text;
    app_.emplace(std::move(*app));
    runner_ = std::thread([this] { exit_code_ = app_->run(); });
  }

  void TearDown() override {
    stop_application();
    if (secrets_) secrets_->stop();
  }

  void stop_application() {
    if (!runner_.joinable()) return;
    backend_->request_exit(0);
    runner_.join();
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(kPort, method, target, {{"Origin", kPublicOrigin}, {"Authorization", "Bearer " + token_}}, body);
  }

  bool wait_healthy() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (http_request(kPort, "GET", "/health").status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // As a client gets one: it asks, the hub is told, the hub's command approves.
  std::string obtain_token() {
    auto asked = std::async(std::launch::async, [] {
      return http_request(kPort, "POST", "/v1/access-tokens/request", {{"Origin", kPublicOrigin}},
                          R"({"name":"模型客户端"})");
    });
    std::string request_id;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (request_id.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : backend_->events()) {
        if (e.event == "public-api-access-token-requested" && e.window == std::optional<std::string>("hub")) {
          request_id = e.payload["requestId"].get<std::string>();
        }
      }
      if (request_id.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(request_id.empty()) << "the hub was never asked";
    const auto reply = backend_->invoke("hub", "respond_public_api_access_token_request",
                                        {{"requestId", request_id}, {"approved", true}});
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().dump());
    const HttpReply answer = asked.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json j = answer.json();
    if (!j.is_object() || j["status"] != "approved" || !j["accessToken"].is_string()) return {};
    return j["accessToken"].get<std::string>();
  }

  // The catalog the sidecar lists, polled until it is `expected` (the push runs in the background).
  std::string catalog_once_it_is(const std::string& expected) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = call("GET", "/v1/models");
      EXPECT_EQ(r.status, 200) << r.body;
      seen = r.body;
      if (seen == expected || r.status != 200) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  // The files under the application's folders (its logs included) that contain `text`.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> found;
    for (const fs::path& top : {root_ / "data", root_ / "home"}) {
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(top, ec)) {
        if (entry.is_regular_file() && testing::read_file(entry.path()).find(text) != std::string::npos) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }

  std::optional<std::string> stored_key(const std::string& id) {
    auto fresh = platform::make_secret_service_credential_store();
    auto got = fresh->get(std::string(private_models::kCredentialService), id);
    EXPECT_TRUE(got.has_value()) << testing::error_of(got);
    return got ? *got : std::nullopt;
  }

  // First of all, so that the ports are held from before the start to after the stop.
  testing::ProductPortsLock ports_;
  testing::TempDir root_;
  std::optional<SecretService> secrets_;
  TestUpstream upstream_;
  Environment env_;
  fs::path data_dir_;
  framework::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::HeadlessApplication> app_;
  std::thread runner_;
  int exit_code_ = -1;
  std::string token_;
};

TEST_F(ModelsRoad, ATextModelSavedInTheHubAnswersAnOutsideClientUntilItIsDeleted) {
  ASSERT_TRUE(wait_healthy());
  const pid_t group = sidecar_group();
  ASSERT_GT(group, 0);
  token_ = obtain_token();
  ASSERT_FALSE(token_.empty());
  EXPECT_EQ(catalog_once_it_is("[]"), "[]");

  // ---- the hub saves the model; the probe reaches the endpoint with the new key ----
  const Json request = {{"displayName", " 路测文本 "}, {"capability", "text"},    {"enabled", true},
                        {"isDefault", true},            {"provider", "openai-compatible"},
                        {"baseUrl", "  " + upstream_.base_url() + "/ "},      {"modelName", kModelName},
                        {"apiKey", kKey}};
  auto saved = backend_->invoke("hub", "save_private_model", Json{{"request", request}});
  ASSERT_TRUE(saved.has_value()) << saved.error().dump();
  const std::string id = (*saved)["id"].get<std::string>();
  EXPECT_TRUE(private_models::valid_model_id(id)) << id;
  EXPECT_EQ((*saved)["displayName"], "路测文本");
  EXPECT_EQ((*saved)["hasApiKey"], true);
  EXPECT_FALSE(saved->contains("apiKey"));
  {
    const auto probes = upstream_.received();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "POST");
    EXPECT_EQ(probes[0].target, "/v1/chat/completions");
    EXPECT_EQ(probes[0].headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(probes[0].body, private_models::build_text_probe_body(kModelName));
  }

  // ---- the key lives in the Secret Service only ----
  EXPECT_EQ(stored_key(id), std::optional<std::string>(kKey));
  const std::string file = testing::read_file(data_dir_ / std::string(private_models::kMetadataFileName));
  EXPECT_EQ(file.find(kKey), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-road"), std::string::npos) << file;
  EXPECT_EQ(file.find("apiKey"), std::string::npos) << file;
  const Json records = Json::parse(file);
  ASSERT_EQ(records.size(), 1u) << file;
  EXPECT_EQ(records[0]["id"], id);
  EXPECT_EQ(records[0]["baseUrl"], upstream_.base_url());
  EXPECT_EQ(records[0]["modelName"], kModelName);
  EXPECT_EQ(records[0]["hasApiKey"], true);
  EXPECT_EQ(files_holding(kKey), std::vector<std::string>());

  // ---- the sidecar was given the new catalog ----
  const std::string listed = R"([{"id":")" + id +
                             R"(","displayName":"路测文本","capability":"text","enabled":true,"isDefault":true}])";
  EXPECT_EQ(catalog_once_it_is(listed), listed);

  // ---- an outside client has text processed by it ----
  upstream_.answer(UpstreamAnswer::chat("  明天上午10点开会。 "));
  const auto processed = call("POST", "/v1/text/process",
                              Json{{"modelId", " " + id + " "}, {"mode", "dictate"}, {"text", " 明天上午10点开会 "},
                                   {"dictionary", Json::array({"路测"})}, {"audioDurationMs", 0}}
                                  .dump());
  ASSERT_EQ(processed.status, 200) << processed.body;
  EXPECT_EQ(processed.json()["processedText"], "明天上午10点开会。");
  EXPECT_EQ(processed.json()["modelId"], id);
  EXPECT_GE(processed.json()["elapsedMs"].get<std::int64_t>(), 0);
  {
    const auto got = upstream_.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].target, "/v1/chat/completions");
    EXPECT_EQ(got[1].headers.at("authorization"), std::string("Bearer ") + kKey);
    const std::string expected = std::string(R"({"model":")") + kModelName +
                                 R"(","messages":[{"role":"system","content":")" + kDictateSystemPrompt +
                                 R"("},{"role":"user","content":"原文：明天上午10点开会\n词典：路测"}],)"
                                 R"("temperature":0.1,"max_completion_tokens":256})";
    EXPECT_EQ(got[1].body, expected);
  }
  // Without the token the same call is refused before it reaches the endpoint.
  {
    const auto refused = http_request(kPort, "POST", "/v1/text/process", {{"Origin", kPublicOrigin}},
                                      Json{{"modelId", id}, {"mode", "dictate"}, {"text", "好"}, {"audioDurationMs", 0}}.dump());
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.json()["error"]["code"], "UNAUTHORIZED");
    EXPECT_EQ(refused.json()["error"]["message"], "授权码无效或已失效。");
    EXPECT_EQ(upstream_.received().size(), 2u);
  }

  // ---- the hub deletes it: key, record and the sidecar's entry go ----
  auto deleted = backend_->invoke("hub", "delete_private_model", Json{{"modelId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().dump();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(stored_key(id), std::nullopt);
  EXPECT_EQ(testing::read_file(data_dir_ / std::string(private_models::kMetadataFileName)), "[]");
  EXPECT_EQ(catalog_once_it_is("[]"), "[]");
  {
    const auto gone = call("POST", "/v1/text/process",
                           Json{{"modelId", id}, {"mode", "dictate"}, {"text", "好"}, {"audioDurationMs", 0}}.dump());
    EXPECT_EQ(gone.status, 503) << gone.body;
    EXPECT_EQ(gone.json()["error"]["code"], "MODEL_NOT_CONFIGURED");
    EXPECT_EQ(gone.json()["error"]["message"], "服务尚未配置模型。");
  }
  EXPECT_EQ(upstream_.received().size(), 2u);

  // ---- the end: the application stops, then the Secret Service; nothing is left ----
  stop_application();
  EXPECT_EQ(exit_code_, 0);
  secrets_->stop();
  std::vector<std::string> left = leftovers(group);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    left = leftovers(group);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_NE(http_request(kPort, "GET", "/health").status, 200);
  EXPECT_EQ(files_holding(kKey), std::vector<std::string>());
}

}  // namespace
}  // namespace tw
