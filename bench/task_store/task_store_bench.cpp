// Task store figures: compare-and-set transitions per second with 1 and 8 writer threads, each
// transition a whole store operation (own connection, schema verification, immediate transaction,
// status change and its event), and the workspace query over 1,000 tasks with attachments.
//
//   task_store_bench [seconds per writer run, default 3] [folder for the database, default a new
//   temporary folder]
//
// The figures depend on the disk's flush latency: on a shared disk under load they drop with it.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/task_store/task_store.hpp"

namespace ts = tw::task_store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalTransitionsPerSecond = 5000;
// Each writer rotates over its own tasks, so that no task gathers an unrealistic number of events
// (every read of a task looks up its newest content event among its events).
constexpr int kTasksPerWriter = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "task_store_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
R must(R r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text);
  return r;
}

struct TempFolder {
  fs::path path;
  explicit TempFolder(const fs::path& parent) {
    std::string tmpl = (parent / "task-store-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string make_project(const ts::StoreLocation& where, const fs::path& root, const std::string& name) {
  fs::create_directories(root / "ws");
  auto r = must(ts::create_project(where, {name, (root / "ws").string(), "base prompt"}), "create_project");
  for (const auto& p : r->projects) {
    if (p.name == name) return p.id;
  }
  die("project missing");
}

ts::TaskAttachmentRecord attachment(std::size_t data_chars) {
  return {"", "screenshot.png", "image/png", "data:image/png;base64," + std::string(data_chars, 'A')};
}

// One writer cycles its own tasks through queue -> running -> failed -> queue ..., every step one
// compare-and-set transition with its event.
struct WriterResult {
  long transitions = 0;
  long failures = 0;
};

WriterResult run_writer(const ts::StoreLocation& where, const std::vector<std::string>& tasks, Clock::time_point end) {
  WriterResult out;
  enum class Next { queue, run, fail };
  std::vector<Next> next(tasks.size(), Next::queue);
  std::vector<std::string> sessions(tasks.size());
  std::size_t i = 0;
  while (Clock::now() < end) {
    const std::size_t k = i++ % tasks.size();
    bool ok = false;
    switch (next[k]) {
      case Next::queue:
        ok = ts::queue_task(where, tasks[k]).has_value();
        if (ok) next[k] = Next::run;
        break;
      case Next::run: {
        auto started = ts::mark_task_running(where, ts::QueuedTaskRecord{.task_id = tasks[k]});
        ok = started.has_value();
        if (ok) {
          sessions[k] = started->session_id;
          next[k] = Next::fail;
        }
        break;
      }
      case Next::fail:
        ok = ts::mark_task_failed(where, tasks[k], sessions[k], "bench").has_value();
        if (ok) next[k] = Next::queue;
        break;
    }
    ok ? ++out.transitions : ++out.failures;
  }
  return out;
}

double transitions_per_second(const ts::StoreLocation& where, const std::string& project, int threads,
                              double seconds) {
  std::vector<std::vector<std::string>> tasks(static_cast<std::size_t>(threads));
  for (auto& own : tasks) {
    for (int t = 0; t < kTasksPerWriter; ++t) own.push_back(must(ts::create_task(where, {project, "t", "p", {}}), "create_task")->created_task_id);
  }
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  std::vector<WriterResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { results[static_cast<std::size_t>(t)] = run_writer(where, tasks[static_cast<std::size_t>(t)], end); });
  }
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0, failures = 0;
  for (const auto& r : results) {
    total += r.transitions;
    failures += r.failures;
  }
  double rate = static_cast<double>(total) / elapsed;
  std::printf("transitions, %d writer%s: %8.0f /s  (%ld in %.2f s, %ld failed)\n", threads, threads == 1 ? " " : "s",
              rate, total, elapsed, failures);
  return rate;
}

void workspace_query(const ts::StoreLocation& where, const fs::path& root) {
  std::string project = make_project(where, root, "Workspace");
  for (int i = 0; i < 1000; ++i) {
    must(ts::create_task(where, {project, "Task " + std::to_string(i), "Prompt " + std::to_string(i),
                                 {attachment(3000), attachment(1000)}}),
         "create_task");
  }
  const int runs = 10;
  std::size_t bytes = 0;
  auto start = Clock::now();
  for (int r = 0; r < runs; ++r) {
    auto data = must(ts::load_workspace_data(where, project), "load_workspace_data");
    if (data->tasks.size() < 1000) die("workspace query lost tasks");
    bytes = ts::to_json(*data).dump().size();
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  std::printf("workspace query, 1000 tasks with 2 attachments each: %.1f ms per query, %zu bytes of JSON\n", ms, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  TempFolder folder(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path());
  std::printf("database folder: %s\n", folder.path.c_str());
  ts::StoreLocation where(folder.path);
  std::string project = make_project(where, folder.path, "Bench");

  transitions_per_second(where, project, 1, seconds);
  double eight = transitions_per_second(where, project, 8, seconds);
  std::printf("goal with 8 writers: %.0f /s (%s, %.2fx)\n", kGoalTransitionsPerSecond,
              eight >= kGoalTransitionsPerSecond ? "met" : "NOT met", eight / kGoalTransitionsPerSecond);
  // TASK_STORE_BENCH_SKIP_WORKSPACE=1 leaves out the workspace query, for profiling the writers.
  if (std::getenv("TASK_STORE_BENCH_SKIP_WORKSPACE") == nullptr) workspace_query(where, folder.path);
  return 0;
}
