// Figures of the Codex reader, each beside its reference measured in the same run:
// 1. a workspace's thread list from the state database and session files, against the same list
//    through the real `codex app-server` (start, initialize, thread/list); goal: at least 20x;
// 2. message pages of a 250 MB session file, in MB/s of file scanned, against `cat` reading the
//    same file (warm in the page cache) into /dev/null; goal: at least half of cat's throughput.
// The data is generated into the build folder and kept between runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::codex;

namespace {

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "codex_reader_bench: %s\n", what.c_str());
  std::exit(1);
}

const char* verdict(bool met) { return met ? "goal met" : "goal NOT met"; }

// `cat file > /dev/null` as a child, waited for.
void cat_to_null(const fs::path& file) {
  process::SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {file.string()};
  options.out = process::Stdio::null;
  options.err = process::Stdio::null;
  auto child = process::spawn(options);
  if (!child) die("cat: " + child.error().text);
  auto status = child->wait();
  if (!status || !status->success()) die("cat failed");
}

}  // namespace

int main() {
  auto server = fixtures::codex_peer_app_server();
  if (!server) die(server.error().text);
  const fs::path data = TIDEWELL_BENCH_DATA_DIR;
  const fs::path home = data / "home";
  fs::create_directories(data / "tmp");
  CodexEnvironment environment = fixtures::environment_for(home, *server);
  // The server takes its home from its own environment, and its temporary files go outside it.
  environment.app_server.child_environment = {{"CODEX_HOME", home.string()}, {"TMPDIR", (data / "tmp").string()}};
  const Clock& clock = system_clock();

  // 1. The thread list: 300 threads in the workspace, each session file a few hundred KiB so
  // that the tail read is real work.
  const std::string workspace = "/work/app";
  if (!fs::exists(home / "state_5.sqlite")) {
    fs::remove_all(home);
    fixtures::CodexHome h(home);
    h.write_offline_config();
    for (int i = 0; i < 300; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "0196a3c1-%04d-7222-8333-444455556666", i);
      fixtures::SessionSpec s{.id = id, .cwd = i % 5 == 0 ? "/work/other" : workspace};
      char started[32];
      std::snprintf(started, sizeof started, "2025-05-%02dT10:%02d:%02d", 1 + i % 28, i / 60 % 60, i % 60);
      s.started = started;
      for (int turn = 0; turn < 40; ++turn) {
        for (auto& l : fixtures::user_turn("2025-05-07T17:24:22.000Z", "Task " + std::to_string(i) + " step " + std::to_string(turn))) s.lines.push_back(l);
        for (auto& l : fixtures::every_record_kind("2025-05-07T17:24:23.000Z")) s.lines.push_back(l);
        for (auto& l : fixtures::agent_turn("2025-05-07T17:24:25.000Z", std::string(2000, 'w'), true)) s.lines.push_back(l);
      }
      s.mtime_seconds = 1746000000 + i * 60;
      h.write_session(s);
    }
    // The server builds its state database from the session files on its first start.
    auto first = list_codex_workspaces_core(environment, clock);
    if (!first) die(first.error().text);
  }
  const ListCodexThreadsParams params{workspace, 60, 0, ""};
  std::size_t ours_count = 0, theirs_count = 0;
  const double ours = median_ms(21, [&] {
    auto r = list_codex_threads_core(environment, clock, params);
    if (!r) die(r.error().text);
    ours_count = r->size();
  });
  const double theirs = median_ms(5, [&] {
    auto session = CodexAppServerSession::start(environment.app_server, clock);
    if (!session) die(session.error().text);
    if (auto init = (*session)->initialize(); !init) die(init.error().text);
    auto r = (*session)->request(2, "thread/list", codex_thread_list_params(workspace, 60));
    if (!r) die(r.error().text);
    std::vector<CodexThreadSummary> list;
    for (const auto& t : (*r)["result"]["data"]) {
      if (auto s = parse_codex_app_thread_summary(t)) list.push_back(*s);
    }
    theirs_count = list.size();
  });
  const double ratio = theirs / ours;
  std::printf("thread list (%zu threads, state database + session tails): %.2f ms\n", ours_count, ours);
  std::printf("thread list (%zu threads, codex app-server):                %.2f ms\n", theirs_count, theirs);
  std::printf("ratio: %.1fx; goal at least 20x: %s\n", ratio, verdict(ratio >= 20.0));

  // 2. Message pages of a 250 MB session file, beside cat on the same file.
  const fs::path page_home = data / "pages";
  const std::string big_id = "thread-250mb";
  const fs::path big = page_home / "sessions/2025/05/07" / ("rollout-2025-05-07T17-24-21-" + big_id + ".jsonl");
  constexpr std::uint64_t kSize = 250'000'000;
  if (!fs::exists(big) || fs::file_size(big) != kSize) {
    fixtures::CodexHome h(page_home);
    fixtures::write_session_of_size(big, kSize);
    h.write_state_database({{.id = big_id, .title = "big", .rollout_path = big.string()}});
  }
  const CodexEnvironment pages = fixtures::environment_for(page_home, *server);
  const double mb = static_cast<double>(kSize) / 1e6;
  cat_to_null(big);  // into the page cache
  const double cat_ms = median_ms(5, [&] { cat_to_null(big); });
  std::size_t got = 0;
  const double newest = median_ms(5, [&] {
    auto r = read_codex_thread_messages_core(pages, clock, {big_id, std::nullopt, std::nullopt});
    if (!r) die(r.error().text);
    got = r->messages.size();
  });
  const double middle = median_ms(5, [&] {
    auto r = read_codex_thread_messages_core(pages, clock, {big_id, 100'000, 200});
    if (!r) die(r.error().text);
  });
  const double cat_rate = mb / cat_ms * 1000;
  const double newest_rate = mb / newest * 1000;
  const double middle_rate = mb / middle * 1000;
  std::printf("cat of the same %.0f MB file into /dev/null:  %.1f ms, %.0f MB/s\n", mb, cat_ms, cat_rate);
  std::printf("message page, newest %zu:                   %.1f ms, %.0f MB/s, %.2f of cat; goal at least 0.5: %s\n",
              got, newest, newest_rate, newest_rate / cat_rate, verdict(newest_rate * 2 >= cat_rate));
  std::printf("message page, 200 before message 100000:   %.1f ms, %.0f MB/s, %.2f of cat; goal at least 0.5: %s\n",
              middle, middle_rate, middle_rate / cat_rate, verdict(middle_rate * 2 >= cat_rate));
  return 0;
}
