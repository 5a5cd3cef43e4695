#include "desktop/platform/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tw::platform {
namespace {

TEST(ProgramPaths, ResolvesOnlyToAbsolutePaths) {
  ProgramPaths paths;
  paths.paths["open"] = "/usr/bin/true";
  paths.paths["bad"] = "relative/tool";
  EXPECT_EQ(paths.resolve("open"), "/usr/bin/true");
  EXPECT_EQ(paths.resolve("bad"), std::nullopt);
  EXPECT_EQ(paths.resolve("sh"), "/usr/bin/sh");
  EXPECT_EQ(paths.resolve("../bin/sh"), std::nullopt);
  EXPECT_EQ(paths.resolve("definitely-not-installed-tool"), std::nullopt);
}

TEST(ProgramRunner, RunsWithTimeLimit) {
  auto runner = make_program_runner({});
  auto r = runner->run(ProgramRequest{"sleep", {"5"}, std::chrono::milliseconds(200), {}, {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  auto missing = runner->run(ProgramRequest{"no-such-tool", {}, std::chrono::seconds(1), {}, {}, {}});
  EXPECT_FALSE(missing.has_value());
  auto input = runner->run(ProgramRequest{"cat", {}, std::chrono::seconds(5), "piped", {}, {}});
  EXPECT_EQ(input->out, "piped");
}

TEST(ProcessInfo, ReadsOurOwnProcess) {
  auto info = make_proc_process_info();
  auto self = info->stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_GT(self->start_ticks, 0u);
  ASSERT_TRUE(self->exe.has_value());
  EXPECT_FALSE(self->cmdline.empty());
  EXPECT_TRUE(info->alive(::getpid()));
  EXPECT_FALSE(info->stat(0).has_value());
  auto pids = info->list_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

}  // namespace
}  // namespace tw::platform
