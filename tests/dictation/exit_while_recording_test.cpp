// SIGTERM to the real tidewell with its windows while a dictation records the microphone: the
// dictation is cancelled, every thread of the application is joined, and the process ends as a
// program does that returns from main, with status 0 after its objects are destroyed (in the
// sanitizer build the leak check runs then, and a leak fails the status).

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/dictation/dictation_suite.hpp"

namespace tw::testing::dictation {
namespace {

using namespace std::chrono_literals;

class ExitWhileRecording : public DictationSuite {};

TEST_F(ExitWhileRecording, SigtermEndsTheProcessNormally) {
  const std::size_t mark = w().diagnostics().size();
  ASSERT_OK(w().press("ctrl+p"));
  ASSERT_TRUE(w().wait_for_diagnostic("voice pipeline started mode=polish", mark, 20s).has_value())
      << "the shortcut started no run";
  ASSERT_TRUE(w().pulse().wait_for_recording(20s)) << "nobody records the microphone";
  ASSERT_OK(w().pulse().feed(w().speech_pcm()));
  ASSERT_TRUE(w().wait_for_diagnostic("voice audio first frame ready", mark, 10s).has_value());

  // The grace before SIGKILL is far longer than an orderly exit takes; a hang ends as a signal.
  const auto status = w().app().terminate(60s);
  EXPECT_TRUE(status.exited()) << "ended by signal " << status.signal;
  EXPECT_EQ(status.code, 0);
}

}  // namespace
}  // namespace tw::testing::dictation
