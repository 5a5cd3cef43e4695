#pragma once
// The session's PCM callback in the shape the microphone capture calls: the voice run hands the
// capture this while a realtime session is running.

#include <memory>

#include "desktop/app_audio/app_audio.hpp"
#include "desktop/realtime_asr/realtime_asr.hpp"

namespace tw::realtime_asr {

// Each captured chunk moves into the session as mono audio at the device's rate. The callback
// keeps the sink alive, so the session's audio ends only once the capture has let go of it. A null
// sink gives a null callback (no realtime session, nothing to feed).
app_audio::AppAudioPcmCallback capture_pcm_callback(std::shared_ptr<PcmSink> sink);

}  // namespace tw::realtime_asr
