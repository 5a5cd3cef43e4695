#include "tests/dictation/dictation_world.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "desktop/private_models/private_models.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::testing::dictation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::http_request;
using windows_app::pump_until;

namespace {

// The options handed to the application carry no port, so this number has to match the one its
// sidecar listens on.
constexpr int kSidecarPort = 18080;
// Each id ties a record in the metadata file to its key in the keyring. The two batch ids are also
// what the sidecar's catalogue is searched for before the start counts as done.
constexpr const char* kSpeechModelId = "model_5b0e8f7c-2a61-4d3e-9b47-1c2d3e4f5a6b";
constexpr const char* kTextModelId = "model_8d9c0b1a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
constexpr const char* kRealtimeModelId = "model_3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kWarmUpService = "com.tidewell.dictation-test";
// Compared with the whole line of a menu entry, arrow included.
constexpr const char* kHistoryMenu = "口述历史记录 >";

// A program that cannot be run and one that exits with an error both come back as a failure, the
// second with its error output, so callers check one result.
Result<std::string> run_program(const std::string& program, std::vector<std::string> args,
                                std::map<std::string, std::string> env = {}) {
  process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env_set = std::move(env);
  process::RunOptions limits;
  limits.time_limit = 30s;
  auto r = process::run(o, limits);
  if (!r) return fail(program + ": " + r.error().text);
  if (!r->status.success()) return fail(program + " failed: " + r->err);
  return r->out;
}

// CPU time used so far by a process, in clock ticks (0 once gone).
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold spaces or a parenthesis, so the last one is
  // searched: in "42 (a) b) S 1" the fields begin at S, two characters after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  std::uint64_t utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// Lowest byte first, as WAV headers need: 48000 is 0xBB80, so four bytes come out as 80 BB 00 00.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- the world ----

Result<std::unique_ptr<DictationWorld>> DictationWorld::start(const DictationWorldOptions& options) {
  std::unique_ptr<DictationWorld> world(new DictationWorld());
  // A failure destroys the half-built world on return, so the destructor has to cope with an
  // application that was never started.
  if (auto s = world->start_all(options); !s) return fail(s.error());
  return world;
}

// The application is ended here, in the body, because members are destroyed only afterwards: its
// display, bus and servers still exist while it shuts down.
DictationWorld::~DictationWorld() {
  if (app_) {
    if (app_->running()) (void)app_->terminate(30s);
    (void)app_->reap_left_behind();
    app_.reset();
  }
}

// Lies under the root that start_all gives the application, so files written here before its start
// are the ones it finds.
fs::path DictationWorld::data_dir() const { return dir_.path() / "app" / "data" / "com.tidewell.desktop"; }

Status DictationWorld::start_all(const DictationWorldOptions& o) {
  display_ = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{.window_manager = true, .compositor = true});
  if (!display_->ready()) return fail("X: " + display_->problem());
  // The keyring's bus is the session bus of everything here: tidewell finds its keys on it and
  // registers its tray with this process on it.
  secrets_ = std::make_unique<SecretService>(dir_.path() / "secrets", kWarmUpService);
  if (!secrets_->problem().empty()) return fail("keyring: " + secrets_->problem());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return fail("the keyring's bus has no address");
  // Copied, since getenv's pointer need not survive a later change of the environment, and
  // PULSE_SERVER is set further down.
  const std::string bus_address = bus;
  watcher_ = std::make_unique<windows_app::TrayWatcher>(bus_address);
  if (!watcher_->problem().empty()) return fail("watcher: " + watcher_->problem());
  x_ = std::make_unique<windows_app::XScreen>(display_->display());
  if (!x_->connected()) return fail("no X connection of our own");

  fs::create_directories(dir_.path() / "pulse");
  pulse_ = std::make_unique<PulseServer>(dir_.path() / "pulse");
  if (!pulse_->problem().empty()) return fail("PulseAudio: " + pulse_->problem());
  // libpulse of every child finds the server through its environment, as on a user's session.
  pulse_env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", pulse_->address());

  speech_ = std::make_unique<sidecar_service::testing::TestUpstream>();
  text_ = std::make_unique<sidecar_service::testing::TestUpstream>();
  realtime_asr::StandInAccount account;
  account.api_key = kRealtimeApiKey;
  realtime_ = std::make_unique<realtime_asr::ProviderStandIn>(realtime_asr::StandInProvider::aliyun, account);

  // The models as the model view saves them: records in the file, keys in the keyring.
  using private_models::PrivateModelCapability;
  using private_models::PrivateModelRecord;
  speech_model_id_ = kSpeechModelId;
  text_model_id_ = kTextModelId;
  realtime_model_id_ = kRealtimeModelId;
  // The defaults fit the two batch models. The realtime model names its own provider and is not
  // the default, because the batch speech model already holds that place for the same capability.
  auto record = [](const std::string& id, const char* shown, PrivateModelCapability capability,
                   const std::string& base_url, const char* model_name,
                   std::string_view provider = private_models::kOpenAiCompatible, bool is_default = true) {
    PrivateModelRecord r;
    r.id = id;
    r.display_name = shown;
    r.capability = capability;
    r.enabled = true;
    r.is_default = is_default;
    r.provider = std::string(provider);
    r.base_url = base_url;
    r.model_name = model_name;
    // Holds for every record because the loop below stores a key under each id or ends the start.
    r.has_api_key = true;
    return r;
  };
  const std::vector<PrivateModelRecord> records{
      record(speech_model_id_, "口述语音", PrivateModelCapability::asr, speech_->base_url(), kSpeechModelName),
      record(text_model_id_, "口述润色", PrivateModelCapability::text, text_->base_url(), kTextModelName),
      record(realtime_model_id_, "口述实时语音", PrivateModelCapability::asr, realtime_->base_url(), kRealtimeModelName,
             private_models::kAliyunRealtimeAsr, false),
  };

  for (const auto& r : records) {
    const std::string key = r.id == realtime_model_id_ ? std::string(kRealtimeApiKey) : "sk-dictation-" + r.id;
    auto stored = secrets_->store().set(std::string(private_models::kCredentialService), r.id, key);
    if (!stored) return fail("keyring refused the key of " + r.id + ": " + stored.error().text);
  }
  fs::create_directories(data_dir());
  write_file(data_dir() / std::string(private_models::kMetadataFileName), private_models::serialize_metadata(records));

  // The sentence, spoken once, as the microphone's PCM.
  const fs::path wav = dir_.path() / "speech.wav";
  const fs::path raw = dir_.path() / "speech.raw";
  if (auto r = run_program("/usr/bin/espeak-ng", {"-w", wav.string(), o.sentence}); !r) return fail(r.error());
  const PulseSourceSpec spec;
  // Converts the speech to the rate and channels of the microphone source, without a header, so
  // the bytes can be fed to it as they are.
  if (auto r = run_program("/usr/bin/sox",
                           {wav.string(), "-r", std::to_string(spec.rate), "-c", std::to_string(spec.channels), "-e",
                            "signed-integer", "-b", "16", "-L", "-t", "raw", raw.string()});
      !r) {
    return fail(r.error());
  }
  speech_pcm_ = read_file(raw);
  // One second is 48000 frames of two 16-bit channels, 192000 bytes. These figures are written out
  // here, in speech_wav_mono and in speech_duration, so a change of the source's format has to
  // reach all three.
  if (speech_pcm_.size() < 48000 * 4) return fail("espeak-ng said less than a second");

  field_ = std::make_unique<FieldProbe>(o.text_field, display_->display());
  if (!field_->started()) return fail("the text field program did not start");
  if (auto l = field_->line(); l != "READY") return fail("the text field program said " + l);

  windows_app::DesktopOptions desktop;
  desktop.program = o.tidewell;
  desktop.display = display_->display();
  desktop.bus_address = bus_address;
  desktop.root = dir_.path() / "app";
  desktop.ubsan_suppressions = o.ubsan_suppressions;
  auto run = windows_app::DesktopRun::start(desktop);
  if (!run) return fail(run.error());
  app_ = std::move(*run);
  // Only a match at position 0 counts, and the semicolon closes the display's name: without it,
  // display :1 would also accept a banner for :10.
  if (app_->banner().rfind("Tidewell is running on display " + display_->display() + ";", 0) != 0) {
    return fail("tidewell should run with windows, and said: " + app_->banner());
  }
  // The wait also ends when the application dies, which saves the full minute. The second check
  // then tells that case from a registered tray.
  if (!pump_until([&] { return !watcher_->items().empty() || !app_->running(); }, 60s) || !app_->running()) {
    return fail("the tray never registered with the watcher");
  }
  tray_ = watcher_->items().front();

  // The sidecar answers, and lists both models to the web view's origin.
  std::string catalog;
  const bool listed = pump_until(
      [&] {
        const auto health = http_request(kSidecarPort, "GET", "/health");
        if (health.status != 200) return false;
        const auto models = http_request(kSidecarPort, "GET", "/v1/models", {{"Origin", "tidewell://localhost"}});
        // Kept for the failure message; it stays empty if the health request never succeeds.
        catalog = std::to_string(models.status) + " " + models.body;
        return models.status == 200 && models.body.find(speech_model_id_) != std::string::npos &&
               models.body.find(text_model_id_) != std::string::npos;
      },
      60s);
  if (!listed) return fail("the sidecar did not list both models: " + catalog);
  // The windows' pages load in the background after start-up, and a page that is still loading
  // misses the events sent to it: the application counts as up once it and its web processes have
  // been quiet (under a tenth of a core) for half a second.
  std::uint64_t before = 0;
  int quiet_steps = 0;
  const bool settled = pump_until(
      [&] {
        std::uint64_t now = cpu_ticks(app_->pid());
        for (pid_t p : app_->descendants()) now += cpu_ticks(p);
        // The sum falls when a process ends and its ticks vanish. With 500 before and 480 now, min
        // makes the difference 0, where plain unsigned subtraction would wrap to a huge number. In
        // the first round the whole time used so far counts.
        const std::uint64_t used = now - std::min(before, now);
        before = now;
        // One busy step starts the count again: steps of 1, 0, 3, 1, 1, 0, 1, 0 ticks count 1, 2,
        // 0, 1, 2, 3, 4, 5, so the eighth settles it.
        quiet_steps = used <= 1 ? quiet_steps + 1 : 0;
        // Sleeping inside the condition gives each measurement a span of at least 90 ms, whatever
        // pace pump_until polls at.
        std::this_thread::sleep_for(90ms);
        return quiet_steps >= 5;
      },
      90s);
  if (!settled) return fail("tidewell did not settle within 90 s of its start");
  return focus_field();
}

std::string DictationWorld::speech_wav_mono() const {
  std::string pcm;
  pcm.reserve(speech_pcm_.size() / 2);
  // A frame is four bytes and its first two are the first channel, which alone is kept. An
  // incomplete frame at the end is dropped: 10 bytes give the frames at 0 and 4, so 4 bytes of
  // output.
  for (std::size_t i = 0; i + 3 < speech_pcm_.size(); i += 4) pcm.append(speech_pcm_, i, 2);
  std::string wav = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header minus 8 is 36, plus the
  // samples.
  put_le(wav, static_cast<std::uint32_t>(36 + pcm.size()), 4);
  wav += "WAVEfmt ";
  // A 16-byte format block: PCM, one channel, 48000 frames a second, 96000 bytes a second (48000
  // times 2), 2 bytes a frame, 16 bits a sample.
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);
  put_le(wav, 1, 2);
  put_le(wav, 48000, 4);
  put_le(wav, 96000, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, static_cast<std::uint32_t>(pcm.size()), 4);
  return wav + pcm;
}

std::chrono::milliseconds DictationWorld::speech_duration() const {
  // Multiplying before the last division keeps the milliseconds: 288000 bytes are 72000 frames and
  // give 1500 ms, where dividing first would give 1000.
  return std::chrono::milliseconds(speech_pcm_.size() / 4 * 1000 / 48000);
}

// Success means only that xdotool sent the keys. They go to whatever has the focus or has grabbed
// the combination, and the effect has to be waited for separately.
Status DictationWorld::press(const std::string& combo) {
  auto r = run_program("/usr/bin/xdotool", {"key", combo}, {{"DISPLAY", display_->display()}});
  if (!r) return fail(r.error());
  return {};
}

Status DictationWorld::click(int x, int y) {
  // With --sync the click waits until the pointer has moved, so it lands at the new position.
  auto r = run_program("/usr/bin/xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                       {{"DISPLAY", display_->display()}});
  if (!r) return fail(r.error());
  return {};
}

bool DictationWorld::field_has_focus() {
  const unsigned long active = x_->active_window();
  for (const auto& t : x_->top_levels_of(field_->pid())) {
    if (t.id == active) return true;
  }
  return false;
}

Status DictationWorld::focus_field() {
  if (field_has_focus()) return {};
  const auto windows = x_->top_levels_of(field_->pid());
  if (windows.empty()) return fail("the text field program has no window");
  // Activation is a request to the window manager, one reason the display is started with one.
  if (auto r = run_program("/usr/bin/xdotool", {"windowactivate", "--sync", std::to_string(windows.front().id)},
                           {{"DISPLAY", display_->display()}});
      !r) {
    return fail(r.error());
  }
  // Checked through our own X connection too, so that field_has_focus is true for the caller on
  // success.
  if (!pump_until([&] { return field_has_focus(); }, 10s)) return fail("the field's window did not get the focus");
  return {};
}

std::optional<windows_app::TopLevel> DictationWorld::window(const std::string& label) {
  for (const auto& t : x_->top_levels_of(app_->pid())) {
    // The title alone does not decide: a window of that name 600 pixels wide or more is passed
    // over. Visibility is not tested here, so callers look at viewable themselves.
    if (label == "main" && t.title == "Tidewell" && t.client.width < 600) return t;
    if (label == "result" && t.title == "Tidewell 结果") return t;
  }
  return std::nullopt;
}

std::vector<std::string> DictationWorld::diagnostics() const {
  std::vector<std::string> out;
  std::ifstream in(data_dir() / "logs" / "shortcut-diagnostics.log");
  for (std::string l; std::getline(in, l);) {
    const auto space = l.find(' ');
    // Drops the leading time so that prefixes can be matched. A line without a space is kept
    // whole, which keeps indexes equal to line numbers in the log; callers use the size as a mark
    // for wait_for_diagnostic.
    out.push_back(space == std::string::npos ? l : l.substr(space + 1));
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> DictationWorld::timed_diagnostics() const {
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::ifstream in(data_dir() / "logs" / "shortcut-diagnostics.log");
  for (std::string l; std::getline(in, l);) {
    const auto space = l.find(' ');
    // Lines without a time are skipped here, so indexes may differ from those of diagnostics() and
    // should not be mixed with them.
    if (space == std::string::npos) continue;
    out.emplace_back(std::strtoll(l.substr(0, space).c_str(), nullptr, 10), l.substr(space + 1));
  }
  return out;
}

std::optional<std::string> DictationWorld::wait_for_diagnostic(const std::string& prefix, std::size_t from,
                                                               std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  (void)pump_until(
      [&] {
        const auto lines = diagnostics();
        // Starting at the mark ignores earlier runs: with from at 12, a matching line at index 9
        // does not count. A log still shorter than the mark simply finds nothing yet.
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (lines[i].starts_with(prefix)) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

Json DictationWorld::voice_polish_state() const {
  const fs::path file = data_dir() / "tidewell-config.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return nullptr;
  // Parsing without exceptions turns broken text into a value that is no object, so it ends as
  // null like a missing entry. The contains checks come first because a const document must not be
  // indexed with an absent key.
  const Json doc = Json::parse(read_file(file), nullptr, false);
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].contains("tidewell.voicePolish.v1")) return nullptr;
  return doc["items"]["tidewell.voicePolish.v1"];
}

Status DictationWorld::choose_speech_model(const std::string& id) {
  const fs::path file = data_dir() / "tidewell-config.json";
  std::error_code ec;
  Json doc = fs::exists(file, ec) ? Json::parse(read_file(file), nullptr, false) : Json();
  if (!doc.is_object()) doc = Json{{"version", 1}, {"updatedAt", "0"}, {"items", Json::object()}};
  // Indexing creates a missing entry as null, which the next check fills with an empty state. An
  // existing state keeps its history and dictionary, and only the model id changes.
  Json& state = doc["items"]["tidewell.voicePolish.v1"];
  if (!state.is_object()) {
    state = Json{{"asrModelId", ""}, {"textModelId", ""}, {"dictionary", Json::array()},
                 {"history", Json::array()}, {"styleInstruction", ""}};
  }
  state["asrModelId"] = id;
  // Replaced by rename, as the application writes it: its reader never sees half a file.
  const fs::path next = file.string() + ".dictation-test";
  // Written beside the target, so both are on one file system and the rename can replace it in one
  // step.
  write_file(next, doc.dump(2));
  fs::rename(next, file, ec);
  if (ec) return fail("the config document was not replaced: " + ec.message());
  return {};
}

std::vector<std::string> DictationWorld::tray_history() {
  const auto root = watcher_->menu(tray_);
  for (const auto& entry : root.children) {
    if (entry.line != kHistoryMenu) continue;
    std::vector<std::string> lines;
    for (const auto& c : entry.children) lines.push_back(c.line);
    return lines;
  }
  // A line that says what is missing, rather than an empty list: callers can still take the front,
  // and a failed comparison prints the reason.
  return {"<no " + std::string(kHistoryMenu) + " in the tray menu>"};
}

std::string floating_look(const windows_app::Image& shot) {
  // The bar's own colours (ui/src/windows/FloatingWindow.vue): the recording ring rgb(52 211 120),
  // the busy dots and border rgb(245 170 40), the error dots and border rgb(239 68 68). Blended
  // over the near-black bar they stay far apart in hue.
  std::size_t green = 0, amber = 0, red = 0;
  for (const auto& p : shot.pixels) {
    const int r = p.r, g = p.g, b = p.b;
    // The stated colours meet one test each. The ring (52, 211, 120) passes here as 211 exceeds 92
    // and 135; amber (245, 170, 40) has more red than green; the error red (239, 68, 68) has too
    // little green for the first two.
    if (g > 90 && g > r + 40 && g > b + 15) ++green;
    if (r > 120 && g > 70 && b < 70 && r > g + 25 && g > b + 40) ++amber;
    if (r > 120 && g < 90 && b < 90 && r > g + 70) ++red;
  }
  // A few stray pixels decide nothing. Red must also outnumber both others, amber only green: 20
  // red with 15 amber is an error, 20 red with 30 amber and no green is busy.
  constexpr std::size_t kEnough = 12;
  if (red >= kEnough && red > amber && red > green) return "error";
  if (amber >= kEnough && amber > green) return "busy";
  if (green >= kEnough) return "recording";
  return "plain";
}

}  // namespace tw::testing::dictation
