// Capture from the sound server's default source with the library's asynchronous API: every input
// stream has its own connection and threaded main loop, whose thread is the audio thread that runs
// the stream's callbacks.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "desktop/platform/audio_capture.hpp"
#include "desktop/platform/linux/pulse_connection.hpp"

namespace tw::platform {

namespace {

constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
// The layer's buffer size: about as long as a device period elsewhere, so levels and the realtime
// recognizer see audio promptly.
constexpr pa_usec_t kFragmentUsec = 10'000;

// The device's own format as the capture sees it. A-law and mu-law are decoded to 16-bit by the
// server; the 24-bit forms travel in 32-bit samples.
Result<SampleFormat> format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::u8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::i16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::f32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::i32;
    default:
      return fail(std::string("the device reports no known sample format"));
  }
}

std::string stream_error_text(pa_context* context) {
  const int err = pa_context_errno(context);
  // The server kills a stream that may not move when its source goes away.
  if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY) return std::string(kInputDeviceLostText);
  const char* text = pa_strerror(err);
  return text != nullptr ? text : "unknown sound server error";
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<pulse::Connection> connection, InputCallbacks callbacks, SampleFormat format)
      : connection_(std::move(connection)), callbacks_(std::move(callbacks)), format_(format) {}

  ~PulseInputStream() override {
    if (stream_ != nullptr) {
      pulse::Connection::Lock lock(*connection_);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Joins the audio thread: nothing of this stream runs after this line.
    connection_.reset();
  }

  Status connect(const std::string& source, const pa_sample_spec& spec) {
    pulse::Connection::Lock lock(*connection_);
    pa_context* context = connection_->context();
    stream_ = pa_stream_new(context, "Tidewell microphone", &spec, nullptr);
    if (stream_ == nullptr) return fail(connection_->last_error());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field the server's choice...
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));  // ...but this
    // Corked until `start`; never moved elsewhere when the source goes away, which makes a lost
    // device a stream error instead of a silent switch to another input.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return fail(connection_->last_error());
    while (true) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return fail(stream_error_text(context));
      pa_threaded_mainloop_wait(connection_->loop());
    }
  }

  Status start() override {
    pulse::Connection::Lock lock(*connection_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(stream_error_text(connection_->context()));
    started_ = true;
    int success = 0;
    Waiter waiter{connection_->loop(), &success};
    if (!connection_->wait(pa_stream_cork(stream_, 0, on_success, &waiter)) || success == 0) {
      started_ = false;
      return fail(connection_->last_error());
    }
    return {};
  }

 private:
  struct Waiter {
    pa_threaded_mainloop* loop;
    int* success;
  };

  static void on_success(pa_stream* /*stream*/, int success, void* data) {
    auto* waiter = static_cast<Waiter*>(data);
    *waiter->success = success;
    pa_threaded_mainloop_signal(waiter->loop, 0);
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED && self->started_ && !self->failed_) {
      self->failed_ = true;
      if (self->callbacks_.error) self->callbacks_.error(stream_error_text(self->connection_->context()));
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_read(pa_stream* stream, std::size_t /*readable*/, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      // A hole in the stream (no data for a stretch) carries no samples.
      if (bytes != nullptr && !self->failed_) self->deliver(bytes, size);
      pa_stream_drop(stream);
    }
  }

  template <class T>
  std::span<const T> samples_of(const void* bytes, std::size_t size) {
    const std::size_t count = size / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) return {static_cast<const T*>(bytes), count};
    // The server's blocks are aligned in practice; a stray one is copied rather than misread.
    scratch_.resize(count * sizeof(T) / sizeof(float) + 1);
    std::memcpy(scratch_.data(), bytes, count * sizeof(T));
    return {reinterpret_cast<const T*>(scratch_.data()), count};
  }

  void deliver(const void* bytes, std::size_t size) {
    if (!callbacks_.data) return;
    if (format_ == SampleFormat::f32) {
      callbacks_.data(InputSamples(samples_of<float>(bytes, size)));
    } else {
      callbacks_.data(InputSamples(samples_of<std::int16_t>(bytes, size)));
    }
  }

  std::unique_ptr<pulse::Connection> connection_;
  InputCallbacks callbacks_;
  SampleFormat format_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;  // errors before the start are the build's or the start's own answer
  bool failed_ = false;
  std::vector<float> scratch_;
};

struct SourceFacts {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(SoundServerSettings settings, SourceFacts facts)
      : settings_(std::move(settings)), facts_(std::move(facts)) {}

  Result<std::string> name() override {
    if (!facts_.description.empty()) return facts_.description;
    if (!facts_.name.empty()) return facts_.name;
    return fail(std::string("the device has no name"));
  }

  Result<InputConfig> default_input_config() override {
    auto format = format_of(facts_.spec.format);
    if (!format) return fail(format.error());
    InputConfig config;
    config.sample_rate = facts_.spec.rate;
    config.channels = facts_.spec.channels;
    config.format = *format;
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                          InputCallbacks callbacks) override {
    pa_sample_spec spec{};
    if (config.format == SampleFormat::f32) {
      spec.format = PA_SAMPLE_FLOAT32NE;
    } else if (config.format == SampleFormat::i16) {
      spec.format = PA_SAMPLE_S16NE;
    } else {
      return fail("the sound server cannot record " + std::string(sample_format_name(config.format)) + " samples");
    }
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
      return fail(std::string("the sound server cannot record this configuration"));
    }
    auto connection = pulse::Connection::open(settings_);
    if (!connection) return fail(connection.error());
    auto stream = std::make_unique<PulseInputStream>(std::move(*connection), std::move(callbacks), config.format);
    Status connected = stream->connect(facts_.name, spec);
    if (!connected) return fail(connected.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  SoundServerSettings settings_;
  SourceFacts facts_;
};

struct SourceLookup {
  pa_threaded_mainloop* loop = nullptr;
  std::optional<SourceFacts> facts;
};

void on_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* data) {
  auto* lookup = static_cast<SourceLookup*>(data);
  if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
    SourceFacts facts;
    facts.name = info->name != nullptr ? info->name : "";
    facts.description = info->description != nullptr ? info->description : "";
    facts.spec = info->sample_spec;
    lookup->facts = std::move(facts);
  }
  pa_threaded_mainloop_signal(lookup->loop, 0);
}

class PulseAudioCapture final : public AudioCapture {
 public:
  explicit PulseAudioCapture(SoundServerSettings settings) : settings_(std::move(settings)) {}

  std::unique_ptr<InputDevice> default_input_device() override {
    auto connection = pulse::Connection::open(settings_);
    if (!connection) return nullptr;
    const pulse::Connection& c = **connection;
    SourceLookup lookup{c.loop(), std::nullopt};
    {
      pulse::Connection::Lock lock(c);
      (void)c.wait(pa_context_get_source_info_by_name(c.context(), kDefaultSource, on_source, &lookup));
    }
    if (!lookup.facts) return nullptr;
    return std::make_unique<PulseInputDevice>(settings_, std::move(*lookup.facts));
  }

 private:
  SoundServerSettings settings_;
};

}  // namespace

std::shared_ptr<AudioCapture> make_pulse_audio_capture(SoundServerSettings settings) {
  return std::make_shared<PulseAudioCapture>(std::move(settings));
}

}  // namespace tw::platform
