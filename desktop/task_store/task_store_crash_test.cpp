// A writer process killed with SIGKILL at random moments while it moves tasks through their
// lifecycle. After every kill the database must open and verify, and every task's row, sessions and
// events must be explained by whole transitions: no half change, no change without its event.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/unique_fd.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::png;
using testing::StoreFixture;

// A task row joined with its current session. Both session fields are "" when the task has no
// current session, so an empty external_status also describes a run that has not yet recorded a
// submission.
struct LiveTask {
  std::string id;
  std::string status;
  std::string session;
  std::string external_status;
};

// Copies the rows out before returning, so the statement is finished and holds no read transaction
// while the store operation that follows writes through its own connection.
std::vector<LiveTask> read_live_tasks(SQLite::Database& db) {
  SQLite::Statement st(db,
                       "SELECT t.id, t.status, COALESCE(s.id, ''), COALESCE(s.external_status, '') FROM task t LEFT "
                       "JOIN session s ON s.id = t.current_session_id");
  std::vector<LiveTask> out;
  while (st.executeStep()) {
    out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                   st.getColumn(3).getString()});
  }
  return out;
}

// The child: forever picks a task and takes its next step, through the store's own operations.
[[noreturn]] void run_writer(const StoreLocation& where, const std::string& project, unsigned seed, int ready_fd) {
  // The seed fixes the sequence of dice rolls for a trial. Where the kill lands still depends on
  // timing, so a failing trial may not repeat exactly.
  std::mt19937 rng(seed);
  // Yields 0 to n - 1, and n must be above zero. The task pick below meets that because it runs
  // with at least six tasks.
  auto dice = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  bool signalled = false;
  SQLite::Database reader(*where.app_data_dir() / "data" / "tarvik.sqlite", SQLite::OPEN_READONLY, 5000);
  // Results are discarded because a refusal is an ordinary outcome here. The next pass reads the
  // tasks again and picks another step from what is stored.
  for (long step = 0;; ++step) {
    auto tasks = read_live_tasks(reader);
    // Below six tasks a new one is forced; otherwise one pass in ten creates one. This refills the
    // pool as finished and failed tasks are deleted.
    if (tasks.size() < 6 || dice(10) == 0) {
      (void)create_task(where, {project, "T" + std::to_string(step), "prompt", {png("", "img")}});
    } else {
      const LiveTask& t = tasks[static_cast<std::size_t>(dice(static_cast<int>(tasks.size())))];
      const std::string& x = t.external_status;
      if (t.status == "created") {
        if (dice(4) == 0) {
          (void)update_task(where, {t.id, "Edited" + std::to_string(step), "prompt 2", {}});
        } else {
          (void)queue_task(where, t.id);
        }
      } else if (t.status == "queued") {
        (void)mark_task_running(where, testing::queued_record(t.id));
      } else if (t.status == "running") {
        // While a task runs, its status stays "running" and the session's external status tells
        // which step comes next.
        if (x.empty()) {
          if (dice(5) == 0) {
            (void)mark_task_failed(where, t.id, t.session, "local");
          } else {
            (void)mark_task_submission_started(where, t.id, t.session, "client", 1700000000000 + step, {"old"});
          }
        } else if (x == "cdpSubmitStarted") {
          // The second roll happens only if the first missed: 20% end as send-uncertain, 16% (a
          // fifth of the remaining 80%) as failed, and 64% bind a thread.
          if (dice(5) == 0) {
            (void)mark_task_send_uncertain(where, t.id, t.session, "maybe");
          } else if (dice(5) == 0) {
            (void)mark_task_failed(where, t.id, t.session, "lost after the watermark");
          } else {
            (void)bind_task_thread(where, t.id, t.session, "thread-" + t.session, "client");
          }
        } else if (x == "threadCreated") {
          (void)bind_task_execution(where, t.id, t.session, "thread-" + t.session, "turn");
        } else if (x == "inProgress") {
          static const char* kTurns[] = {"completed", "failed", "interrupted"};
          (void)finish_task_execution(where, {t.id, project, t.session, "thread-" + t.session, "turn"},
                                      kTurns[dice(3)], R"({"finalText":"x"})", "");
        }
      } else if (t.status == "waiting_acceptance") {
        (void)complete_task(where, t.id);
      } else if (t.status == "failed") {
        // A failed task whose send may have happened is refused by queue_task, so this
        // one-in-three deletion is its way out of the pool.
        if (dice(3) == 0) {
          (void)delete_task(where, t.id);
        } else {
          (void)queue_task(where, t.id);  // refused for a send that may have happened
        }
      } else if (t.status == "completed") {
        (void)delete_task(where, t.id);
      }
    }
    // One byte goes out after the first pass. The parent blocks on it before starting its random
    // delay, so process start-up does not use up that delay.
    if (!signalled) {
      char one = 1;
      (void)!write(ready_fd, &one, 1);
      signalled = true;
    }
  }
}

// ---- the invariant check ----------------------------------------------------------------------

struct Replayed {
  std::string status = "created";
  // Kept after the run ends and cleared at the next start, so a queue event can still be checked
  // against how the previous run ended.
  std::string external;  // of the current run
  // Each start must have left one session row, so this is compared with the session count.
  int runs = 0;
  // Stays true once set, because queued_at is expected to survive every later transition.
  bool ever_queued = false;
};

// Rebuilds the task's state from its events alone, then compares it with the task row and the
// sessions. A status written without its event, or an event without its status, shows up as a
// mismatch. A failed ASSERT leaves only this function, so the caller has to test for it.
void expect_task_explained(SQLite::Database& db, const std::string& task_id, const std::string& status,
                           const std::string& current_session, bool started, bool finished, bool queued_at) {
  SCOPED_TRACE("task " + task_id);
  // Within one task the rowid follows insertion order. CURRENT_TIMESTAMP has a resolution of one
  // second and could not separate quick steps.
  SQLite::Statement ev(db,
                       "SELECT event_type, from_status, to_status, payload_json FROM task_event WHERE task_id = ?1 "
                       "ORDER BY rowid");
  ev.bind(1, task_id);
  Replayed r;
  bool first = true;
  while (ev.executeStep()) {
    std::string type = ev.getColumn(0).getString();
    std::string from = ev.getColumn(1).getString();
    std::string to = ev.getColumn(2).getString();
    // The first event has no earlier status to chain from, so it is checked on its own and skips
    // the chain test below.
    if (first) {
      ASSERT_EQ(type, "created");
      ASSERT_EQ(from, "");
      ASSERT_EQ(to, "created");
      first = false;
      continue;
    }
    // Each event must start where the previous one ended. If the created to queued event were
    // lost, the next one would say "queued" while the replay still stood at "created".
    ASSERT_EQ(from, r.status) << type;
    if (type == "task_updated") {
      ASSERT_TRUE(from == "created" || from == "queued");
      ASSERT_EQ(to, from);
    } else if (type == "status_changed") {
      if (to == "queued") {
        ASSERT_TRUE(from == "created" || from == "failed");
        ASSERT_NE(r.external, "sendUncertain");
        r.ever_queued = true;
      } else if (to == "running") {
        ASSERT_EQ(from, "queued");
        ++r.runs;
        // A new run gets a new session, so the external state of the previous run must not carry
        // over.
        r.external.clear();
      } else {
        ASSERT_EQ(from, "waiting_acceptance");
        ASSERT_EQ(to, "completed");
      }
    } else if (type == "codex_submission_started") {
      ASSERT_EQ(r.external, "");
      r.external = "cdpSubmitStarted";
    } else if (type == "codex_thread_bound") {
      // A thread may be bound with or without a recorded submission before it.
      ASSERT_TRUE(r.external.empty() || r.external == "cdpSubmitStarted");
      r.external = "threadCreated";
    } else if (type == "codex_execution_bound") {
      ASSERT_EQ(r.external, "threadCreated");
      r.external = "inProgress";
    } else if (type == "codex_turn_terminal") {
      ASSERT_EQ(r.external, "inProgress");
      // The turn's own outcome is in the payload and becomes the session's external status, for
      // example "interrupted" on a task that ends as "failed".
      r.external = Json::parse(ev.getColumn(3).getString())["turnStatus"].get<std::string>();
      ASSERT_TRUE(to == "waiting_acceptance" || to == "failed");
    } else if (type == "execution_failed") {
      // A failure after the watermark is written as a send-uncertain end, never as this event.
      ASSERT_NE(r.external, "cdpSubmitStarted");
      // A run that fails before any submission is expected to store "localFailure". A later state
      // such as "threadCreated" is kept as it was.
      if (r.external.empty()) r.external = "localFailure";
      ASSERT_EQ(to, "failed");
    } else if (type == "codex_send_uncertain") {
      r.external = "sendUncertain";
      ASSERT_EQ(to, "failed");
    } else {
      FAIL() << "unknown event " << type;
    }
    // What remains are the three steps inside a run (submission, thread and execution), which must
    // leave the task running.
    if (type != "status_changed" && type != "task_updated" && type != "codex_turn_terminal" &&
        type != "execution_failed" && type != "codex_send_uncertain") {
      ASSERT_EQ(to, "running") << type;
    }
    r.status = to;
  }
  ASSERT_FALSE(first) << "a task without its created event";
  EXPECT_EQ(status, r.status);
  EXPECT_EQ(queued_at, r.ever_queued);
  EXPECT_EQ(started, r.runs > 0);
  // A run's end stamps finished_at; queueing again keeps it and the next start clears it.
  EXPECT_EQ(finished, r.runs > 0 && r.status != "running");

  // One session per run; the newest one is current and carries the replayed state.
  SQLite::Statement sessions(db, "SELECT id, status, external_status FROM session WHERE task_id = ?1 ORDER BY rowid");
  sessions.bind(1, task_id);
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  while (sessions.executeStep()) {
    rows.emplace_back(sessions.getColumn(0).getString(), sessions.getColumn(1).getString(),
                      sessions.getColumn(2).getString());
  }
  // A task that failed, was queued again and started again has two runs and must have two
  // sessions.
  ASSERT_EQ(static_cast<int>(rows.size()), r.runs);
  if (rows.empty()) {
    EXPECT_EQ(current_session, "");
    return;
  }
  // A run can be followed by another only after a failure, so the sessions before the newest must
  // be failed.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(std::get<1>(rows[i]), "failed");
  const auto& [id, session_status, external] = rows.back();
  EXPECT_EQ(current_session, id);
  EXPECT_EQ(external, r.external);
  // Queueing again leaves the old session alone, so the newest session mirrors the task's status
  // except while the task waits for its next start.
  std::string want_session = r.status;
  if (r.status == "queued" || r.status == "created") want_session = "failed";  // queued again after a failure
  EXPECT_EQ(session_status, want_session);
}

// Opening through the store runs its own schema check on what the killed writer left, and SQLite
// recovers any unfinished transaction before the first read.
void expect_database_explained(const StoreFixture& f) {
  auto verified = open_prepared_database(f.where());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  auto& db = verified->db();
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  SQLite::Statement fk(db, "PRAGMA foreign_key_check");
  EXPECT_FALSE(fk.executeStep()) << "a row refers to a missing parent";
  SQLite::Statement tasks(db,
                          "SELECT id, status, current_session_id, started_at IS NOT NULL, finished_at IS NOT NULL, "
                          "queued_at IS NOT NULL FROM task");
  while (tasks.executeStep()) {
    expect_task_explained(db, tasks.getColumn(0).getString(), tasks.getColumn(1).getString(),
                          tasks.getColumn(2).getString(), tasks.getColumn(3).getInt() != 0,
                          tasks.getColumn(4).getInt() != 0, tasks.getColumn(5).getInt() != 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The trials share one database, so each writer continues from whatever the previous kill left
// behind.
TEST(TaskStoreCrash, EveryKillLeavesWholeTransitionsWithTheirEvents) {
  StoreFixture f;
  auto project = f.make_project();
  const int trials = 150;
  std::mt19937 rng(20240501);
  long events_before = 0;
  int trials_with_progress = 0;
  for (int trial = 0; trial < trials; ++trial) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd ready_read(fds[0]);
    UniqueFd ready_write(fds[1]);
    close_idle_connections();  // no connection may cross the fork
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child stays inside run_writer, which does not return, so it cannot run the parent's
      // checks below.
      ready_read.reset();
      run_writer(f.where(), project, static_cast<unsigned>(trial) * 7919u + 1u, ready_write.get());
    }
    // The parent must drop its copy of the write end. Otherwise a child that died early would
    // leave the read blocked instead of returning 0.
    ready_write.reset();
    char ready = 0;
    ssize_t n = read(ready_read.get(), &ready, 1);  // the writer finished one step and is under way
    ready_read.reset();
    // The delay is 0 to 24999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
    kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before n is checked, so a failed check leaves no process behind, and the
    // database is examined after the writer's locks are gone.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(n, 1) << "the writer died before its first step";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "trial " << trial;

    expect_database_explained(f);
    if (HasFatalFailure()) FAIL() << "after trial " << trial;
    long events_now = f.count("SELECT COALESCE(MAX(rowid), 0) FROM task_event");
    // Progress means a higher top event rowid than after the previous trial. Deleting the newest
    // events can lower it, so a busy trial may not count; at least 76 of the 150 must.
    if (events_now > events_before) ++trials_with_progress;
    events_before = events_now;
  }
  // The kills landed while the writer was busy, not before it started.
  EXPECT_GT(trials_with_progress, trials / 2);
  RecordProperty("trials_with_progress", trials_with_progress);
}

}  // namespace
}  // namespace tw::task_store
