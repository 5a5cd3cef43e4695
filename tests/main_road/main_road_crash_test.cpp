// The whole application killed with SIGKILL at chosen moments of the main road (before the
// submission watermark, between the watermark and Enter, between Enter and the binding, while the
// monitor follows the turn), plus random delays, then started again. After every start has
// settled, each task waits for acceptance, failed, or failed as send-uncertain; none is lost or left
// running, no prompt was typed twice, and a send-uncertain task cannot be queued again.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <random>

#include "tests/main_road/main_road_world.hpp"

#ifndef TIDEWELL_CRASH_TRIALS
#error "TIDEWELL_CRASH_TRIALS must give the number of trials"
#endif

namespace tw::testing::main_road {
namespace {

using namespace std::chrono_literals;

enum class Moment { before_watermark, watermark_to_enter, enter_to_binding, monitoring };
constexpr std::array<const char*, 4> kMomentNames = {"before the watermark", "between the watermark and Enter",
                                                     "between Enter and the binding", "while monitored"};

// Where a task is on the road, as the database and the page tell it; a later stage counts as
// having passed every earlier moment.
int stage_of(const TaskState& t, int enters) {
  if (t.status == "queued" || t.status == "created") return -1;
  if (t.status != "running") return 4;
  if (!t.thread_id.empty()) return static_cast<int>(Moment::monitoring);
  if (enters > 0) return static_cast<int>(Moment::enter_to_binding);
  if (t.external_status == "cdpSubmitStarted") return static_cast<int>(Moment::watermark_to_enter);
  return static_cast<int>(Moment::before_watermark);
}

bool settled(const std::vector<TaskState>& all, std::size_t expected) {
  if (all.size() != expected) return false;
  for (const auto& t : all) {
    if (t.status == "queued" || t.status == "running") return false;
  }
  return true;
}

TEST(MainRoadCrash, EveryTaskEndsDecidedWhereverTheApplicationWasKilled) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  // Enter presses take a while on their way, so that a kill can fall between the watermark and
  // the key reaching the page (the key is then lost with the process).
  w.proxy().hold_enter(400ms);
  ASSERT_OK(w.start_application());
  auto project = w.create_project("crash road");
  ASSERT_OK(project);

  const auto seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 rng(seed);
  RecordProperty("seed", std::to_string(seed));
  std::map<std::string, std::string> prompts;  // task id -> prompt
  std::set<std::string> refusal_checked;
  std::array<int, 5> hits{};  // moments reached when killed; the last: already past the road

  for (int trial = 0; trial < TIDEWELL_CRASH_TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
    std::vector<std::string> ids;
    for (int j = 0; j < 2; ++j) {
      const std::string prompt = "Crash trial " + std::to_string(trial) + ", task " + std::to_string(j) + ".";
      auto id = w.create_task(*project, "Trial " + std::to_string(trial), prompt);
      ASSERT_OK(id);
      ids.push_back(*id);
      prompts[*id] = prompt;
    }
    for (const auto& id : ids) ASSERT_TRUE(w.queue_task(id).ok);

    // Watch the first task of the trial until it reaches the trial's moment, then wait a random
    // while (none half the time, so the narrow windows are hit too) and kill.
    const int target = trial % 4;
    const auto delay = (rng() % 2 == 0) ? 0ms : std::chrono::milliseconds(rng() % 1500);
    const std::string& watched = ids.front();
    int reached = -1;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto t = w.task(watched);
      if (t) reached = stage_of(*t, w.page().enter_count(prompts[watched]));
      if (reached >= target) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(reached, target) << "the task never reached the moment " << kMomentNames[target];
    std::this_thread::sleep_for(delay);
    const auto t = w.task(watched);
    const int stage = t ? stage_of(*t, w.page().enter_count(prompts[watched])) : reached;
    hits[static_cast<std::size_t>(std::clamp(stage, 0, 4))]++;
    w.crash_application();
    ASSERT_OK(w.start_application());

    const bool done = w.wait_for([&](const auto& all) { return settled(all, prompts.size()); }, 150s);
    const auto all = w.tasks();
    ASSERT_EQ(all.size(), prompts.size()) << "a task was lost";
    for (const auto& task : all) {
      const int enters = w.page().enter_count(prompts[task.id]);
      SCOPED_TRACE(task.id + " " + task.status + " " + task.external_status + " " + task.last_error);
      EXPECT_LE(enters, 1) << "typed more than once";
      if (task.status == "waiting_acceptance") {
        EXPECT_EQ(enters, 1);
        EXPECT_NE(task.result_json.find("已完成："), std::string::npos) << task.result_json;
      } else if (task.status == "failed" && task.external_status == "sendUncertain") {
        if (refusal_checked.insert(task.id).second) {
          auto again = w.queue_task(task.id);
          EXPECT_FALSE(again.ok);
          EXPECT_EQ(again.code, "CODEX_SEND_UNCERTAIN") << again.text;
        }
      } else if (task.status == "failed") {
        // Certainly never sent: the run ended before its watermark was stored.
        EXPECT_EQ(enters, 0);
      } else {
        ADD_FAILURE() << "left " << task.status;
      }
    }
    ASSERT_TRUE(done) << "the tasks did not settle after the restart\n" << w.desktop_error_log();
  }
  std::cout << "main road crash trials: " << TIDEWELL_CRASH_TRIALS << ", seed " << seed << "; killed ";
  for (std::size_t i = 0; i < 4; ++i) std::cout << kMomentNames[i] << ": " << hits[i] << ", ";
  std::cout << "after the road: " << hits[4] << "\n";
}

}  // namespace
}  // namespace tw::testing::main_road
