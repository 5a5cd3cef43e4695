// The whole-road world held open for a browser run or a bench outside this process: the real
// `tidewell --headless` on the product ports with the Codex page double, the pinned app-server and
// the macOS tool stand-ins (MainRoadWorld). It prints one line
//   ready {"siteUrl":...,"apiUrl":...,"devToken":...,"workspace":...,"zips":[...],"threads":[...]}
// once the application reports Codex connected, and keeps the world until its standard input
// closes or it is asked to end (SIGTERM, SIGINT); then it stops the application, waits for every
// child and exits 0.
//
//   road_host [--turn-step-ms N] [--thread TITLE=MESSAGES]...
//
// --thread puts a finished Codex thread of that many messages (a repeating round of user message,
// reasoning, tool call and result, commentary and a final answer with code) into the workspace
// before the application starts, as Codex would have left it: its session file and its row in the
// state database. Either is what makes the workspace known to the application before any task ran.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "tests/main_road/main_road_world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::Json;

namespace {

struct SeedThread {
  std::string title;
  int messages = 0;
  std::string id;
  fs::path rollout;
};

Json record(const std::string& ts, const std::string& type, Json payload) {
  return Json{{"timestamp", ts}, {"type", type}, {"payload", std::move(payload)}};
}

// One message of the thread per record; `n` counts from 0 and picks its place in the round.
Json message_record(int n, const std::string& ts) {
  const int round = n / 8 + 1;
  const std::string r = std::to_string(round);
  switch (n % 8) {
    case 0:
      return record(ts, "event_msg",
                    {{"type", "user_message"}, {"message", "第 " + r + " 轮：请检查登录模块并修复发现的问题。"}, {"images", Json::array()}});
    case 1:
      return record(ts, "event_msg", {{"type", "agent_reasoning"}, {"text", "Reading the login module, round " + r + "."}});
    case 2:
      return record(ts, "response_item",
                    {{"type", "function_call"}, {"name", "exec_command"},
                     {"arguments", R"({"cmd":"rg -n login src"})"}, {"status", "completed"}});
    case 3:
      return record(ts, "response_item",
                    {{"type", "function_call_output"},
                     {"output", "Exit code: 0\nWall time: 0.1 seconds\nOutput:\nsrc/login.ts:12: export function login()\n"}});
    case 4:
      return record(ts, "event_msg",
                    {{"type", "agent_message"}, {"message", "找到了 `login()`，接下来修改它的参数校验。"}});
    case 5:
      return record(ts, "response_item",
                    {{"type", "custom_tool_call"}, {"name", "apply_patch"},
                     {"input", "*** Begin Patch\n*** Update File: src/login.ts\n*** End Patch"}, {"status", "completed"}});
    case 6:
      return record(ts, "response_item",
                    {{"type", "custom_tool_call_output"}, {"output", "Success. Updated the following files:\nM src/login.ts\n"}});
    default:
      return record(ts, "event_msg",
                    {{"type", "agent_message"},
                     {"message", "第 " + r + " 轮已修复：\n\n- 校验了 **用户名**\n- 补上了测试\n\n```ts\nexport function login(name: string) {\n  if (!name) throw new Error('empty')\n}\n```"},
                     {"phase", "final_answer"}});
  }
}

// The session file and the thread row, in the forms the page double writes for a live turn.
tw::Status write_seed_thread(const fs::path& codex_home, const fs::path& workspace, SeedThread& t,
                             std::chrono::system_clock::time_point start) {
  t.id = tw::crypto::uuid_v4();
  const std::string ts0 = tw::time::iso_utc_millis(start);
  const fs::path dir = codex_home / "sessions" / ts0.substr(0, 4) / ts0.substr(5, 2) / ts0.substr(8, 2);
  fs::create_directories(dir);
  std::string stamp = ts0.substr(0, 19);
  std::replace(stamp.begin() + 10, stamp.end(), ':', '-');
  t.rollout = dir / ("rollout-" + stamp + "-" + t.id + ".jsonl");
  std::string text =
      record(ts0, "session_meta",
             {{"id", t.id}, {"timestamp", ts0}, {"cwd", workspace.string()}, {"originator", "codex_desktop"},
              {"cli_version", "0.50.0"}, {"model_provider", "openai"}, {"source", "vscode"}})
          .dump() +
      "\n";
  for (int n = 0; n < t.messages; ++n) {
    text += message_record(n, tw::time::iso_utc_millis(start + std::chrono::seconds(n))).dump() + "\n";
  }
  if (auto w = tw::files::write_atomic(t.rollout, text); !w) return w;
  const auto end = start + std::chrono::seconds(t.messages);
  const auto ms = static_cast<std::int64_t>(tw::time::epoch_millis(end));
  const std::int64_t seconds = ms / 1000;
  try {
    SQLite::Database db((codex_home / "state_5.sqlite").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    std::vector<std::string> columns;
    SQLite::Statement info(db, "PRAGMA table_info(threads)");
    while (info.executeStep()) columns.push_back(info.getColumn(1).getString());
    const std::vector<std::pair<std::string, std::variant<std::string, std::int64_t>>> values = {
        {"id", t.id}, {"rollout_path", t.rollout.string()}, {"created_at", seconds}, {"updated_at", seconds},
        {"source", std::string("vscode")}, {"model_provider", std::string("openai")}, {"cwd", workspace.string()},
        {"title", t.title}, {"sandbox_policy", std::string(R"({"type":"workspace-write"})")},
        {"approval_mode", std::string("on-request")}, {"has_user_event", std::int64_t{1}},
        {"cli_version", std::string("0.50.0")}, {"first_user_message", t.title}, {"created_at_ms", ms},
        {"updated_at_ms", ms}, {"preview", t.title}, {"recency_at", seconds}, {"recency_at_ms", ms},
        {"originator", std::string("codex_desktop")}};
    std::string names, marks;
    for (const auto& v : values) {
      if (std::find(columns.begin(), columns.end(), v.first) == columns.end()) continue;
      names += (names.empty() ? "" : ", ") + v.first;
      marks += marks.empty() ? "?" : ", ?";
    }
    SQLite::Statement insert(db, "INSERT INTO threads (" + names + ") VALUES (" + marks + ")");
    int at = 1;
    for (const auto& v : values) {
      if (std::find(columns.begin(), columns.end(), v.first) == columns.end()) continue;
      std::visit([&](const auto& x) { insert.bind(at++, x); }, v.second);
    }
    insert.exec();
  } catch (const std::exception& e) {
    return tw::fail(std::string("writing the thread row failed: ") + e.what());
  }
  return {};
}

// A small static site whose page names its version, so a run can tell an update arrived.
std::string site_zip(const std::string& version) {
  using tw::my_apps::testing::ZipEntry;
  const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>演示站点 " + version +
                           "</title><h1 id=\"version\">" + version + "</h1>";
  return tw::my_apps::testing::make_zip({ZipEntry{"site/", "", ZipEntry::Kind::directory},
                                         ZipEntry{"site/index.html", page}});
}

int usage(const std::string& why) {
  std::cerr << "road_host: " << why << "\nusage: road_host [--turn-step-ms N] [--thread TITLE=MESSAGES]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<SeedThread> seeds;
  std::chrono::milliseconds turn_step = 300ms;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing the value of " + arg);
    const std::string value = argv[++i];
    if (arg == "--turn-step-ms") {
      turn_step = std::chrono::milliseconds(std::atoi(value.c_str()));
      if (turn_step <= 0ms) return usage("--turn-step-ms wants a positive number");
    } else if (arg == "--thread") {
      const auto eq = value.rfind('=');
      const int n = eq == std::string::npos ? 0 : std::atoi(value.c_str() + eq + 1);
      if (eq == 0 || n <= 0) return usage("--thread wants TITLE=MESSAGES");
      seeds.push_back({value.substr(0, eq), n, "", {}});
    } else {
      return usage("unknown argument " + arg);
    }
  }

  // The signals are taken through a descriptor; every thread started from here on has them
  // blocked, and the children get a clean mask from the spawn.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  int code = 0;
  {
    tw::testing::main_road::MainRoadWorld world;
    if (!world.ready()) {
      std::cerr << "road_host: " << world.problem() << "\n";
      return 1;
    }
    world.page().set_turn_step(turn_step);
    // Older than anything a task writes, one second per message, so the seeds sort below them.
    auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 3);
    for (auto& s : seeds) {
      if (auto w = write_seed_thread(world.codex_home(), world.workspace(), s, start); !w) {
        std::cerr << "road_host: " << w.error().text << "\n";
        return 1;
      }
      start += std::chrono::seconds(s.messages + 60);
    }
    const fs::path zips = world.workspace().parent_path() / "zips";
    fs::create_directories(zips);
    Json zip_paths = Json::array();
    for (const std::string version : {"v1", "v2"}) {
      const fs::path file = zips / ("site-" + version + ".zip");
      if (auto w = tw::files::write_atomic(file, site_zip(version)); !w) {
        std::cerr << "road_host: " << w.error().text << "\n";
        return 1;
      }
      zip_paths.push_back(file.string());
    }
    if (auto started = world.start_application(120s); !started) {
      std::cerr << "road_host: " << started.error().text << "\n" << world.desktop_error_log();
      return 1;
    }
    Json threads = Json::array();
    for (const auto& s : seeds) {
      // What the application makes of the file: the number of messages it reads from it.
      auto read = world.api_get("/v1/codex/threads/" + s.id + "/messages?limit=200");
      std::int64_t held = -1;
      if (read.status == 200 && read.body.is_object() && read.body.contains("range") && read.body["range"].is_object()) {
        held = read.body["range"].value("endMessageOrder", std::int64_t{-1});
      }
      threads.push_back({{"id", s.id}, {"title", s.title}, {"written", s.messages}, {"messages", held}});
    }
    const Json ready = {{"siteUrl", "http://127.0.0.1:1421"},
                        {"apiUrl", "http://127.0.0.1:18080"},
                        {"devToken", tw::testing::main_road::kDevToken},
                        {"workspace", world.workspace().string()},
                        {"dataDir", world.data_dir().string()},
                        {"zips", zip_paths},
                        {"threads", threads}};
    std::cout << "ready " << ready.dump() << std::endl;

    // Until standard input closes or an ending signal arrives.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
      }
      if (!world.application_running()) {
        std::cerr << "road_host: the application ended by itself\n" << world.desktop_error_log();
        code = 1;
        break;
      }
    }
    const std::string log = world.desktop_error_log();
    if (!log.empty()) std::cerr << "road_host: the desktop error log:\n" << log;
  }
  return code;
}
