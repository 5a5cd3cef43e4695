// The voice input against real devices of the test's own: a private X server answers the input
// permissions, a private PulseAudio server the microphone and the output's mute switch.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "desktop/platform/input_access.hpp"
#include "desktop/platform/sound.hpp"
#include "desktop/voice/detail/feedback.hpp"
#include "desktop/voice/detail/permissions.hpp"
#include "desktop/voice/voice_test_support.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tw::voice {
namespace {

using testing::VoiceApp;

// The answer of a query, or nothing when it failed.
std::optional<bool> answer(const Result<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }

TEST(InputPermissionsOnX, TheServersExtensionsGrantPostingAndListening) {
  tw::testing::XvfbDisplay x({.window_manager = false});
  ASSERT_TRUE(x.ready()) << x.problem();
  auto access = platform::make_x11_input_access(x.display());
  auto status = access->query();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->xtest) << "Xvfb offers XTest";
  EXPECT_TRUE(status->accessibility_trusted());
  EXPECT_TRUE(status->input_monitoring_trusted()) << "Xvfb offers XInput 2";

  VoiceApp app;
  // Replaces the fake that VoiceApp put in, so the checks below ask the X server.
  app.platform().input_access = access;
  EXPECT_TRUE(accessibility_trusted(app.platform()));
  EXPECT_TRUE(input_monitoring_trusted(app.platform()));
  for (const std::string window : {"main", "hub"}) {
    auto r = request_input_monitoring_access(app.platform(), window);
    ASSERT_TRUE(r.has_value()) << window;
    EXPECT_TRUE(*r) << window;
  }
  // A window that may not ask gets an error, which is kept apart from false, the answer for a
  // permission that is not granted.
  EXPECT_EQ(request_input_monitoring_access(app.platform(), "toast").error().text,
            "当前窗口不能发起 App 录音（错误码：APP_VOICE_WINDOW_FORBIDDEN）");
}

TEST(InputPermissionsOnX, NoDisplayGrantsNothing) {
  // Having no display is an ordinary answer with nothing granted, not a failed query.
  auto none = platform::make_x11_input_access(std::nullopt);
  auto status = none->query();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->accessibility_trusted());
  EXPECT_FALSE(status->input_monitoring_trusted());
  // A display that is named but not there is a failure with its reason; the checks answer false.
  VoiceApp app;
  app.platform().input_access = platform::make_x11_input_access(":65000");
  auto gone = app.platform().input_access->query();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "无法连接 X 显示服务：:65000");
  EXPECT_FALSE(accessibility_trusted(app.platform()));
  // `answer` would give an empty optional for an error, so this also shows that the request turns
  // the failed query into false.
  EXPECT_EQ(answer(request_input_monitoring_access(app.platform(), "hub")), std::optional<bool>(false));
}

class VoiceOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pulse_.problem(), "");
    sound_ = platform::make_pulse_sound_server(platform::SoundServerSettings{.server = pulse_.address()});
  }
  // Throws because the gtest ASSERT macros need a function that returns void.
  bool muted() {
    auto m = pulse_.sink_muted();
    if (!m) throw std::runtime_error(m.error().text);
    return *m;
  }
  // Declared before `pulse_`, which is built from its path, and so destroyed after the server has
  // gone.
  tw::testing::TempDir dir_;
  tw::testing::PulseServer pulse_{dir_.path()};
  std::shared_ptr<platform::SoundServer> sound_;
};

TEST_F(VoiceOnPulse, TheMicrophoneIsGrantedWhileTheServerOffersAnInput) {
  VoiceApp app({.windows = {"main", "hub"}, .sound = sound_});
  EXPECT_EQ(answer(request_microphone_access(app.platform(), "main")), std::optional<bool>(true));
  EXPECT_TRUE(microphone_authorized(app.platform()));
  // The server keeps running without an input, so the request still succeeds and its answer is
  // false.
  ASSERT_TRUE(pulse_.remove_source().has_value());
  EXPECT_EQ(answer(request_microphone_access(app.platform(), "hub")), std::optional<bool>(false));
  EXPECT_FALSE(microphone_authorized(app.platform()));
  EXPECT_EQ(request_microphone_access(app.platform(), "result").error().text,
            "当前窗口不能发起 App 录音（错误码：APP_VOICE_WINDOW_FORBIDDEN）");
  // With no server to ask, the platform request fails instead of answering false.
  pulse_.stop();
  auto gone = request_microphone_access_platform(app.platform());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "当前系统没有可用的音频媒体类型。");
}

TEST_F(VoiceOnPulse, TheRealOutputIsMutedWhileSpeakingAndRestoredOnEveryWayOut) {
  enum class Ending { success, failure, exception };
  struct Row {
    const char* what;
    bool mute_setting;
    bool muted_before;
    Ending ending;
  };
  // The "already muted" row guards against a restore that simply unmutes: an output the user had
  // muted must stay muted afterwards.
  const Row rows[] = {
      {"success", true, false, Ending::success},   {"failed run", true, false, Ending::failure},
      {"crash", true, false, Ending::exception},   {"already muted", true, true, Ending::success},
      {"muting off", false, false, Ending::success}, {"muting off, crash", false, false, Ending::exception},
  };
  for (const auto& row : rows) {
    VoiceApp app({.windows = {"main", "hub"}, .sound = sound_});
    // Interaction sounds are off in every row, so the settings differ in muting alone.
    app.set_config("tidewell.settings.v1", Json{{"muteWhileDictating", row.mute_setting}, {"interactionSounds", false}});
    ASSERT_TRUE(sound_->set_output_muted(row.muted_before).has_value());
    ASSERT_EQ(muted(), row.muted_before) << row.what;
    bool during = false;
    std::thread run([&] {
      try {
        MuteRecord record;
        SystemOutputRestoreGuard guard(app.handle(), app.platform(), record);
        // The muting happens on another thread than the one that owns the guard, and both work on
        // the same record. The join makes sure it is done before the output is read.
        std::thread audio([&] { on_app_voice_audio_ready(app.handle(), app.platform(), record); });
        audio.join();
        during = muted();
        if (row.ending == Ending::exception) throw std::runtime_error("run thread crashed");
        // Success and failure restore here, and the guard's destructor still follows, which must
        // leave the output as it is. An exception skips this call, so only the guard is left to
        // restore.
        restore_app_voice_system_output(app.handle(), app.platform(), record);
      } catch (const std::runtime_error&) {
      }
    });
    run.join();
    // Silent during the run if the setting asks for it or if it was muted before; in the two
    // "muting off" rows neither holds.
    EXPECT_EQ(during, row.mute_setting || row.muted_before) << row.what;
    EXPECT_EQ(muted(), row.muted_before) << row.what << ": as it was before the run";
  }
}

TEST_F(VoiceOnPulse, TheCommandSwitchesTheRealOutput) {
  VoiceApp app({.windows = {"hub"}, .sound = sound_});
  ASSERT_TRUE(sound_->set_output_muted(false).has_value());
  // The command answers with the state before the switch: false for the first mute, then true for
  // the repeated mute and for the unmute.
  EXPECT_EQ(answer(set_system_output_muted(app.platform(), "hub", true)), std::optional<bool>(false));
  EXPECT_TRUE(muted());
  EXPECT_EQ(answer(set_system_output_muted(app.platform(), "hub", true)), std::optional<bool>(true));
  EXPECT_EQ(answer(set_system_output_muted(app.platform(), "hub", false)), std::optional<bool>(true));
  EXPECT_FALSE(muted());
}

}  // namespace
}  // namespace tw::voice
