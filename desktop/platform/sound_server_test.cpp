// The sound server against a PulseAudio server of the test's own, checked also with its pactl.

#include <gtest/gtest.h>

#include "desktop/platform/sound.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/test_support.hpp"

namespace tw::platform {
namespace {

using tw::testing::PulseServer;
using tw::testing::PulseSourceSpec;

SoundServerSettings settings_for(const PulseServer& server) {
  SoundServerSettings s;
  s.server = server.address();
  s.client_name = "tidewell-sound-test";
  return s;
}

TEST(PulseSoundServer, MuteFollowsEverySetAndAgreesWithPactl) {
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_EQ(pulse.problem(), "");
  auto sound = make_pulse_sound_server(settings_for(pulse));

  auto initially = sound->output_muted();
  ASSERT_OK(initially);
  EXPECT_FALSE(*initially);

  // Setting the state it already has is a plain success too.
  for (const bool muted : {true, true, false, true, false, false}) {
    SCOPED_TRACE(muted);
    ASSERT_OK(sound->set_output_muted(muted));
    auto seen = sound->output_muted();
    ASSERT_OK(seen);
    EXPECT_EQ(*seen, muted);
    auto by_pactl = pulse.sink_muted();
    ASSERT_OK(by_pactl);
    EXPECT_EQ(*by_pactl, muted);
  }

  // A change made by someone else is what the next query reports.
  ASSERT_OK(pulse.pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"}));
  auto after_pactl = sound->output_muted();
  ASSERT_OK(after_pactl);
  EXPECT_TRUE(*after_pactl);
}

TEST(PulseSoundServer, InputSourceIsPresentOnlyWhileAMicrophoneIsLoaded) {
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), std::nullopt);
  ASSERT_EQ(pulse.problem(), "");
  auto sound = make_pulse_sound_server(settings_for(pulse));

  // Only the output's monitor is there, and it is no microphone.
  auto without = sound->has_input_source();
  ASSERT_OK(without);
  EXPECT_FALSE(*without);

  ASSERT_OK(pulse.add_source(PulseSourceSpec{}));
  auto with = sound->has_input_source();
  ASSERT_OK(with);
  EXPECT_TRUE(*with);

  ASSERT_OK(pulse.remove_source());
  auto removed = sound->has_input_source();
  ASSERT_OK(removed);
  EXPECT_FALSE(*removed);
}

TEST(PulseSoundServer, EveryCallFailsWithTheLibraryTextWhenNoServerListens) {
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_EQ(pulse.problem(), "");
  auto sound = make_pulse_sound_server(settings_for(pulse));
  ASSERT_OK(sound->output_muted());
  pulse.stop();

  const auto muted = sound->output_muted();
  ASSERT_FALSE(muted.has_value());
  EXPECT_EQ(muted.error().text, "Connection refused");
  const auto set = sound->set_output_muted(true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text, "Connection refused");
  const auto source = sound->has_input_source();
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().text, "Connection refused");
}

}  // namespace
}  // namespace tw::platform
