/*
 * Lets a test drive whole dictation runs in one process: run() passes the fake services to
 * run_app_voice_polish_core, and the callbacks set up in the constructor answer the run and write
 * down what it asked for. The application and the services struct share the same paste focus,
 * shortcut and debounce objects, so a change made through one is seen through the other. Started
 * threads and recorded calls sit behind one mutex, because runs may be on threads of their own. A
 * test sets the recorder's behaviour first, then starts a run, then reads the recorded calls,
 * joining the threads before it counts on final values.
 */
#pragma once
// A world for whole dictation runs: the voice test application with the private models (a fake
// credential store), the paste focus, the shortcuts and the debounce; a recorder that hands back
// the recording the test chose (after the user's stop when asked to); a fake desktop; the shell's
// windows as recorded calls; threads started by the triggers, joined at the end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "desktop/platform/fake/fake_credential_store.hpp"
#include "desktop/platform/fake/fake_desktop_input.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/voice/detail/pipeline.hpp"
#include "desktop/voice/detail/shortcuts.hpp"
#include "desktop/voice/voice_test_support.hpp"

namespace tw::voice::testing {

using namespace std::chrono_literals;

inline app_audio::AppAudioRecord recording(std::uint64_t duration_ms, double rms = 900, std::int16_t peak = 9000,
                                           double active_ratio = 0.5, std::size_t bytes = 64) {
  app_audio::AppAudioRecord r;
  // Filler of the wanted size, not a parseable WAV file; a test that needs real audio has to
  // replace it.
  r.wav_bytes = std::string(bytes, 'w');
  r.content_type = "audio/wav";
  r.duration_ms = duration_ms;
  r.diagnostics.device_name = "Test Mic";
  r.diagnostics.sample_format = "I16";
  r.diagnostics.channels = 1;
  r.diagnostics.sample_rate = 48000;
  // 48 samples per millisecond agree with the 48000 Hz and one channel set above: the default
  // recording of 1500 ms carries 72000 samples.
  r.diagnostics.sample_count = duration_ms * 48;
  r.diagnostics.rms = rms;
  r.diagnostics.peak = peak;
  r.diagnostics.active_ratio = active_ratio;
  r.diagnostics.stopped_by_request = true;
  return r;
}

// The record only states that a key exists; set_models stores the key itself under the record's
// id, so a record written any other way has no credential behind it.
inline private_models::PrivateModelRecord model_record(const std::string& id, private_models::PrivateModelCapability c,
                                                       bool enabled, bool is_default, const std::string& base_url) {
  private_models::PrivateModelRecord r;
  r.id = id;
  r.display_name = id + " 显示名";
  r.capability = c;
  r.enabled = enabled;
  r.is_default = is_default;
  r.provider = "openai-compatible";
  r.base_url = base_url;
  r.model_name = id + "-name";
  r.has_api_key = true;
  return r;
}

struct ShownResult {
  std::string text;
  std::string reason;
  bool requires_accessibility = false;
};

class VoiceRunWorld {
 public:
  explicit VoiceRunWorld(std::string asr_base = "http://127.0.0.1:9/v1", std::string text_base = "http://127.0.0.1:9/v1")
      : app_(VoiceAppOptions{.sound = nullptr, .manage = [this](framework::AppBuilder& b) {
          // The run is handed the same objects the application holds, as the shell does.
          b.manage<RuntimePasteFocusTarget>(paste_focus_);
          b.manage<RuntimeShortcuts>(shortcuts_);
          b.manage<RuntimeVoiceShortcutDebounce>(debounce_);
        }}) {
    using private_models::PrivateModelCapability;
    // Both speech models carry the default mark but only asr-1 is enabled. A choice made by the
    // mark or by list order alone lands on asr-off, so the enabled flag has to be looked at too.
    set_models({model_record("asr-off", PrivateModelCapability::asr, false, true, asr_base),
                model_record("asr-1", PrivateModelCapability::asr, true, true, asr_base),
                model_record("text-1", PrivateModelCapability::text, true, true, text_base)});
    // A raw pointer, kept valid by clipboard_, which the world holds for its whole life.
    keyboard_->clipboard = clipboard_.get();
    front_->names = {std::string("Editor")};
    front_->point = platform::ScreenPoint{40, 50};

    services_.platform = app_.platform();
    services_.input = platform::DesktopInput{front_, clipboard_, keyboard_};
    // The services hold the address of a member and the callbacks below capture this, so the world
    // has to stay where it was built. Its mutex already rules out copying and moving.
    services_.clock = &clock_;
    // The same store that set_models fills, so the keys stored there are the ones a run finds.
    services_.private_models = {credentials_, {}};
    services_.paste_focus = paste_focus_;
    services_.shortcuts = shortcuts_;
    services_.debounce = debounce_;
    // Plays one recording in a fixed order: count it, fail if the test chose a failure, report
    // ready, report one level, run the test's hook, wait for the stop if asked, hand back the
    // result.
    services_.record = [this](const app_audio::AppAudioStopSignal& stop, app_audio::AppAudioLevelCallback level,
                              app_audio::AppAudioReadyCallback ready,
                              app_audio::AppAudioPcmCallback) -> Result<app_audio::AppAudioRecord> {
      {
        // The lock covers the count alone. Were it still held further down, a hook calling
        // recordings() or shell_calls() would block on the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        ++recordings_;
      }
      cv_.notify_all();
      // A chosen failure ends the recording before ready or a level is reported, yet it has been
      // counted, so wait_recordings still wakes for it.
      if (!record_result_) return fail(record_result_.error());
      if (ready) (*ready)();
      if (level) (*level)(app_audio::AppAudioLevel{0.2, 0.4});
      if (during_recording_) during_recording_();
      if (wait_for_stop_) {
        // Bounded by the steady clock, not by clock_. If no stop arrives within 20 seconds the
        // recording is handed back anyway, so a lost stop slows a test down but cannot hang it.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!stop->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(2ms);
      }
      return record_result_;
    };
    // Surrounding blanks are trimmed before the comparison, which is exact and respects case. The
    // three listed names become empty; another name comes back trimmed, so " Editor " gives
    // "Editor".
    services_.shell.normalize_target_app_name = [](std::string_view name) -> std::string {
      auto t = text::trim(name);
      if (t == "Tidewell" || t == "Tarvik" || t == "tarvik") return {};
      return std::string(t);
    };
    services_.shell.show_result_window = [this](const framework::AppHandle&, std::string_view text,
                                                std::string_view reason, bool requires_accessibility) -> Status {
      std::lock_guard lock(mutex_);
      // Text and reason arrive as views, so they are copied into strings that outlast the call.
      results_.push_back({std::string(text), std::string(reason), requires_accessibility});
      return {};
    };
    services_.shell.present_window = [this](const framework::AppHandle& app, const std::string& label, bool) -> Status {
      {
        // The call is noted before the window is shown, so a show that fails still appears in the
        // list. The lock ends before the backend runs, which leaves the backend free to call back
        // into the world.
        std::lock_guard lock(mutex_);
        shell_calls_.push_back("present " + label);
      }
      return app.backend().show_window(label);
    };
    services_.shell.present_hub_view = [this](const framework::AppHandle&, const std::string& view) {
      std::lock_guard lock(mutex_);
      shell_calls_.push_back("hub view " + view);
    };
    services_.shell.emit_hub_event = [this](const framework::AppHandle&, const std::string& event,
                                            const std::string& payload) {
      std::lock_guard lock(mutex_);
      shell_calls_.push_back("hub event " + event + " " + payload);
    };
    services_.shell.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(mutex_);
      // The thread may begin before this function returns. If its body reaches a callback that
      // takes mutex_, it waits until the thread is stored and the lock is gone.
      threads_.emplace_back(std::move(body));
      return true;
    };
    // Quiet by default; tests that watch the mute turn it on.
    app_.set_config("tidewell.settings.v1", Json{{"interactionSounds", false}, {"muteWhileDictating", true}});
  }

  // Joining comes first because the bodies use members of this object; the sleep then outlasts the
  // 180 ms of the notices.
  ~VoiceRunWorld() {
    join_threads();
    // Hub notices leave 180 ms after their call, each from a thread of its own.
    std::this_thread::sleep_for(250ms);
  }

  // Takes the list under the lock but joins without it, since a running body may need the mutex or
  // start another thread. The loop goes round again until a pass finds none, which catches threads
  // started meanwhile. It must not be called from one of these threads, as a thread cannot join
  // itself.
  void join_threads() {
    for (;;) {
      std::vector<std::thread> taken;
      {
        std::lock_guard lock(mutex_);
        taken.swap(threads_);
      }
      if (taken.empty()) return;
      for (auto& t : taken) t.join();
    }
  }

  // Stores a key for each record and then the metadata. A failed metadata write throws, so a test
  // stops in its setup and does not go on without models.
  void set_models(const std::vector<private_models::PrivateModelRecord>& records) {
    for (const auto& r : records)
      (void)credentials_->set(std::string(private_models::kCredentialService), r.id, "sk-voice-test-0123456789");
    if (auto w = private_models::private_models_of(app_.handle(), {credentials_, {}}).write_metadata(records); !w) {
      throw std::runtime_error(w.error().text);
    }
  }

  // Blocks until the recorder was entered `n` times in all.
  bool wait_recordings(int n) {
    // The count runs from the world's construction, so waiting for a second run means n = 2. A
    // count already reached returns at once; after 20 seconds the result is false.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return recordings_ >= n; });
  }

  // Runs on the calling thread and returns when the run is over. With wait_for_stop_ set, the stop
  // has to come from the hook or from another thread.
  Result<AppVoicePolishResponse> run(std::string_view mode, std::string_view target = "Editor") {
    return run_app_voice_polish_core(app_.handle(), services_, mode, target);
  }

  // The deleter does nothing, so this pointer shares no ownership: the world must outlive its
  // holders. Threads begun through start_thread meet that, as the destructor joins them.
  std::shared_ptr<const VoiceRunServices> shared_services() {
    return std::shared_ptr<const VoiceRunServices>(&services_, [](const VoiceRunServices*) {});
  }

  // One "phase message" entry per event, joined by a single space, in the order events_named
  // returns them.
  std::vector<std::string> floating() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("floating-voice-state"))
      out.push_back(e.payload["phase"].get<std::string>() + " " + e.payload["message"].get<std::string>());
    return out;
  }
  bool has_floating(const std::string& entry) const {
    for (const auto& f : floating())
      if (f == entry) return true;
    return false;
  }
  bool has_diagnostic_starting(const std::string& prefix) const {
    for (const auto& d : app_.diagnostics())
      if (d.starts_with(prefix)) return true;
    return false;
  }
  // Empty both when the document cannot be read and when it has no such item. The value is copied
  // because the document is local to this call.
  std::optional<Json> stored_voice_state() {
    auto doc = app_core::read_local_config_document(app_.handle());
    if (!doc) return std::nullopt;
    const Json* v = find_member(doc->items, "tidewell.voicePolish.v1");
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  // Returns a copy, so a test can go through it while a run still adds results.
  std::vector<ShownResult> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<std::string> shell_calls() {
    std::lock_guard lock(mutex_);
    return shell_calls_;
  }
  int recordings() {
    std::lock_guard lock(mutex_);
    return recordings_;
  }

  VoiceApp& app() { return app_; }
  VoiceRunServices& services() { return services_; }
  ManualClock& clock() { return clock_; }
  platform::fake::FakeFrontApplication& front() { return *front_; }
  platform::fake::FakeClipboard& clipboard() { return *clipboard_; }
  platform::fake::FakeKeyboard& keyboard() { return *keyboard_; }

  // What the recorder hands back, and what happens while it records.
  Result<app_audio::AppAudioRecord> record_result_ = recording(1500);
  // Like record_result_ and the hook below, this is read by the recorder without a lock, so set it
  // before the run starts.
  bool wait_for_stop_ = false;
  // Called on the recorder's thread after the first level and before the wait for the stop, with
  // no lock held; it may therefore use the world's accessors.
  std::function<void()> during_recording_;

 private:
  std::shared_ptr<platform::FakeCredentialStore> credentials_ = std::make_shared<platform::FakeCredentialStore>();
  // This object and the two below must stay declared ahead of app_: members are built in
  // declaration order, and the constructor's manage callback hands them to the application.
  std::shared_ptr<RuntimePasteFocusTarget> paste_focus_ = std::make_shared<RuntimePasteFocusTarget>();
  std::shared_ptr<RuntimeShortcuts> shortcuts_ = std::make_shared<RuntimeShortcuts>();
  std::shared_ptr<RuntimeVoiceShortcutDebounce> debounce_ = std::make_shared<RuntimeVoiceShortcutDebounce>();
  VoiceApp app_;
  ManualClock clock_;
  std::shared_ptr<platform::fake::FakeFrontApplication> front_ = std::make_shared<platform::fake::FakeFrontApplication>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard_ = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeyboard> keyboard_ = std::make_shared<platform::fake::FakeKeyboard>();
  VoiceRunServices services_;
  // Guards the recording count, the results, the shell calls and the thread list. It is not
  // recursive, so release it before calling out.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int recordings_ = 0;
  std::vector<ShownResult> results_;
  std::vector<std::string> shell_calls_;
  std::vector<std::thread> threads_;
};

}  // namespace tw::voice::testing
