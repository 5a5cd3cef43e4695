#include "desktop/realtime_asr/realtime_asr.hpp"

#include <utility>

namespace tw::realtime_asr {

app_audio::AppAudioPcmCallback capture_pcm_callback(std::shared_ptr<PcmSink> sink) {
  if (!sink) return nullptr;
  return std::make_shared<const std::function<void(app_audio::AppAudioPcmChunk)>>(
      [sink = std::move(sink)](app_audio::AppAudioPcmChunk chunk) {
        // The capture has already mixed down to one channel.
        (*sink)(PcmChunk{.samples = std::move(chunk.samples), .sample_rate = chunk.sample_rate, .channels = 1});
      });
}

}  // namespace tw::realtime_asr
