// Task store figures: compare-and-set transitions per second with 8 writer threads and with 1, each
// transition a whole store operation (connection, schema check, immediate transaction, status change
// and its event), and the workspace query over 1,000 tasks with attachments. Every figure is shown
// beside the same work done with a fresh connection (opened and fully verified) per operation, in
// the same run.
//
//   task_store_bench [seconds per writer run, default 3] [folder for the databases, default a new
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

constexpr double kGoalEightWriters = 5000;   // transitions/s
constexpr double kGoalOneWriter = 2000;      // transitions/s
constexpr double kGoalWorkspaceMs = 50;      // per query over 1,000 tasks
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
        ts::QueuedTaskRecord record;
        record.task_id = tasks[k];
        auto started = ts::mark_task_running(where, record);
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
    for (int t = 0; t < kTasksPerWriter; ++t) {
      own.push_back(must(ts::create_task(where, {project, "t", "p", {}}), "create_task")->created_task_id);
    }
  }
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  std::vector<WriterResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      results[static_cast<std::size_t>(t)] = run_writer(where, tasks[static_cast<std::size_t>(t)], end);
    });
  }
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0, failures = 0;
  for (const auto& r : results) {
    total += r.transitions;
    failures += r.failures;
  }
  if (failures > 0) die(std::to_string(failures) + " transitions failed");
  return static_cast<double>(total) / elapsed;
}

// A fresh folder (and so a fresh database) for each measurement, with no connection of an earlier
// one left open on it.
ts::StoreLocation fresh_store(const fs::path& root, const std::string& name, ts::StoreLocation::Connections mode) {
  ts::close_idle_connections();
  fs::create_directories(root / name);
  return ts::StoreLocation(root / name).with_connections(mode);
}

struct Pair {
  double kept = 0;
  double fresh = 0;
};

Pair writers(const fs::path& root, int threads, double seconds) {
  Pair out;
  for (auto mode : {ts::StoreLocation::Connections::kept, ts::StoreLocation::Connections::fresh_per_operation}) {
    const bool kept = mode == ts::StoreLocation::Connections::kept;
    auto where = fresh_store(root, std::string(kept ? "kept-" : "fresh-") + std::to_string(threads), mode);
    std::string project = make_project(where, root, "Bench");
    (kept ? out.kept : out.fresh) = transitions_per_second(where, project, threads, seconds);
  }
  return out;
}

Pair workspace_query(const fs::path& root) {
  auto setup = fresh_store(root, "workspace", ts::StoreLocation::Connections::kept);
  std::string project = make_project(setup, root, "Workspace");
  for (int i = 0; i < 1000; ++i) {
    must(ts::create_task(setup, {project, "Task " + std::to_string(i), "Prompt " + std::to_string(i),
                                 {attachment(3000), attachment(1000)}}),
         "create_task");
  }
  Pair out;
  for (auto mode : {ts::StoreLocation::Connections::kept, ts::StoreLocation::Connections::fresh_per_operation}) {
    ts::close_idle_connections();
    auto where = setup.with_connections(mode);
    must(ts::load_workspace_data(where, project), "load_workspace_data");  // warm the page cache
    const int runs = 10;
    auto start = Clock::now();
    for (int r = 0; r < runs; ++r) {
      auto data = must(ts::load_workspace_data(where, project), "load_workspace_data");
      if (data->tasks.size() < 1000) die("workspace query lost tasks");
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    (mode == ts::StoreLocation::Connections::kept ? out.kept : out.fresh) = ms;
  }
  return out;
}

void print_rate(const char* what, const Pair& p, double goal) {
  std::printf("%-34s %8.0f /s   fresh connection per operation %8.0f /s   (%.1fx)   goal %.0f /s: %s\n", what,
              p.kept, p.fresh, p.kept / p.fresh, goal, p.kept >= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  TempFolder folder(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path());
  std::printf("database folder: %s\n", folder.path.c_str());

  print_rate("transitions, 8 writers:", writers(folder.path, 8, seconds), kGoalEightWriters);
  print_rate("transitions, 1 writer:", writers(folder.path, 1, seconds), kGoalOneWriter);
  Pair ws = workspace_query(folder.path);
  std::printf("%-34s %8.1f ms   fresh connection per operation %8.1f ms   (%.1fx)   goal < %.0f ms: %s\n",
              "workspace query, 1,000 tasks:", ws.kept, ws.fresh, ws.fresh / ws.kept, kGoalWorkspaceMs,
              ws.kept < kGoalWorkspaceMs ? "met" : "NOT met");
  return 0;
}
