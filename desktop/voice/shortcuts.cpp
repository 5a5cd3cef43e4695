/*
 * Turns shortcut settings into registered shortcuts and records the outcome. A profile goes from
 * JSON through normalising and conflict checks to registration, which clears the old shortcuts
 * before adding new ones. At startup a saved profile that fails to register gives way to the
 * default one; a change made from the hub falls back to the profile held in the runtime state.
 * Comparing shortcuts as plain strings works only because they have been through
 * normalize_shortcut first.
 */
#include "desktop/voice/detail/shortcuts.hpp"

#include <array>
#include <filesystem>

#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/voice/detail/detail_text.hpp"
#include "common/text_helpers.hpp"

namespace tw::voice {

namespace {

// The order carries meaning: it gives each field's position in the array form and its slot in the
// readers below.
constexpr std::array<std::string_view, 4> kProfileKeys = {"asr", "dictate", "polish", "appBindings"};
constexpr std::array<std::string_view, 6> kBindingKeys = {"id", "shortcut", "actionType", "appName", "appPath", "createdAt"};

std::string type_error(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

Result<std::string> read_string(const Json& v, std::string_view key) {
  if (!v.is_string()) return fail(type_error(key, "a string"));
  return v.get<std::string>();
}

// Accepts an array of exactly six elements or an object with the six keys; unlike in the profile,
// none may be left out. Other object keys are ignored. The pointers in fields refer into v, so
// both forms share the string checks that follow.
Result<AppShortcutBinding> binding_from_json(const Json& v) {
  std::array<const Json*, 6> fields{};
  if (v.is_array()) {
    if (v.size() < kBindingKeys.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct AppShortcutBinding with 6 elements");
    if (v.size() > kBindingKeys.size()) return fail("invalid length " + std::to_string(v.size()) + ", expected 6 elements");
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(std::string(kBindingKeys[i]));
      if (it == v.end()) return fail("missing field `" + std::string(kBindingKeys[i]) + "`");
      fields[i] = &*it;
    }
  } else {
    return fail("invalid type, expected struct AppShortcutBinding");
  }
  std::array<std::string, 6> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto s = read_string(*fields[i], kBindingKeys[i]);
    if (!s) return fail(s.error());
    out[i] = std::move(*s);
  }
  return AppShortcutBinding{out[0], out[1], out[2], out[3], out[4], out[5]};
}

}  // namespace

// The key names match those shortcut_profile_from_json looks up, so both sides have to change
// together.
OrderedJson to_json(const ShortcutProfile& p) {
  OrderedJson bindings = OrderedJson::array();
  for (const auto& b : p.app_bindings) {
    bindings.push_back(OrderedJson{{"id", b.id}, {"shortcut", b.shortcut}, {"actionType", b.action_type},
                                   {"appName", b.app_name}, {"appPath", b.app_path}, {"createdAt", b.created_at}});
  }
  return OrderedJson{{"asr", p.asr}, {"dictate", p.dictate}, {"polish", p.polish}, {"appBindings", bindings}};
}

// Absent fields keep the values of a fresh ShortcutProfile, and an array may stop early: two
// elements set asr and dictate only. A field that is present must have the right type, so a null
// is an error rather than an absence.
Result<ShortcutProfile> shortcut_profile_from_json(const Json& v) {
  ShortcutProfile p;
  std::array<const Json*, 4> fields{};
  if (v.is_array()) {
    if (v.size() > kProfileKeys.size()) return fail("invalid length " + std::to_string(v.size()) + ", expected 4 elements");
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(std::string(kProfileKeys[i]));
      if (it != v.end()) fields[i] = &*it;
    }
  } else {
    return fail("invalid type, expected struct ShortcutProfile");
  }
  std::string* texts[] = {&p.asr, &p.dictate, &p.polish};
  for (std::size_t i = 0; i < 3; ++i) {
    if (fields[i] == nullptr) continue;
    auto s = read_string(*fields[i], kProfileKeys[i]);
    if (!s) return fail(s.error());
    *texts[i] = std::move(*s);
  }
  if (fields[3] != nullptr) {
    if (!fields[3]->is_array()) return fail(type_error("appBindings", "a sequence"));
    for (const auto& b : *fields[3]) {
      auto binding = binding_from_json(b);
      if (!binding) return fail(binding.error());
      p.app_bindings.push_back(std::move(*binding));
    }
  }
  return p;
}

// Brings a shortcut to one spelling: lower case, no spaces, modifiers first in the order ctrl,
// cmd, alt, shift. "Shift + Control + KeyD" becomes "shift+control+keyd", then the flags shift and
// ctrl with the key "d", and finally "ctrl+shift+d". Input with no usable part gives an empty
// string.
std::string normalize_shortcut(std::string_view input) {
  std::string s;
  for (char c : text::trim(input)) {
    if (c == ' ') continue;
    s.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  bool ctrl = false, cmd = false, alt = false, shift = false;
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The last part ends at the string's end, which sets start to size plus one and stops the loop.
  // Empty parts, as from a doubled or trailing plus, are dropped.
  while (start <= s.size()) {
    auto end = s.find('+', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "control") part = "ctrl";
    if (part == "command" || part == "meta") part = "cmd";
    if (part == "option") part = "alt";
    // The length test limits this to a single character after the prefix: "keyp" becomes "p", and
    // "digit5" on the next line becomes "5".
    if (part.size() == 4 && part.starts_with("key")) part = part.substr(3);
    if (part.size() == 6 && part.starts_with("digit")) part = part.substr(5);
    if (part == "ctrl") ctrl = true;
    else if (part == "cmd") cmd = true;
    else if (part == "alt") alt = true;
    else if (part == "shift") shift = true;
    else keys.push_back(part);
  }
  std::vector<std::string> parts;
  // Modifiers are flags, so a repeated one appears once; other keys keep their order and their
  // repeats.
  if (ctrl) parts.push_back("ctrl");
  if (cmd) parts.push_back("cmd");
  if (alt) parts.push_back("alt");
  if (shift) parts.push_back("shift");
  parts.insert(parts.end(), keys.begin(), keys.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('+');
    out += p;
  }
  return out;
}

std::string normalize_shortcut_or_default(std::string_view text_in, std::string_view fallback) {
  auto n = normalize_shortcut(text_in);
  return n.empty() ? std::string(fallback) : n;
}

// Builds a new profile and leaves the input alone; the first bad binding rejects the whole
// profile. The three fixed shortcuts fall back to defaults when empty, whereas a binding without a
// shortcut is an error.
Result<ShortcutProfile> normalize_shortcut_profile(const ShortcutProfile& profile) {
  ShortcutProfile out;
  out.asr = normalize_shortcut_or_default(profile.asr, "ctrl+shift+d");
  out.dictate = normalize_shortcut_or_default(profile.dictate, "ctrl+p");
  out.polish = normalize_shortcut_or_default(profile.polish, "ctrl+shift+p");
  for (const auto& b : profile.app_bindings) {
    if (b.action_type != "openApp") return fail("当前只支持打开应用动作");
    auto id = std::string(text::trim(b.id));
    auto shortcut = normalize_shortcut(b.shortcut);
    if (id.empty() || shortcut.empty()) return fail("快捷键绑定缺少 ID 或快捷键");
    auto name = std::string(text::trim(b.app_name));
    auto path = std::string(text::trim(b.app_path));
    if (name.empty() || path.empty()) return fail("快捷键绑定缺少目标 APP");
    // The extension is compared exactly, so ".APP" is refused.
    if (std::filesystem::path(path).extension() != ".app" || !text::is_valid_utf8(path))
      return fail("目标 APP 路径无效：" + path);
    out.app_bindings.push_back({id, shortcut, "openApp", name, path, std::string(text::trim(b.created_at))});
  }
  if (out.asr == out.dictate || out.asr == out.polish || out.dictate == out.polish)
    return fail("语音转文字、语音润色和文本润色不能使用同一个快捷键");
  // The list grows with each binding, so a binding is checked against the three fixed shortcuts
  // and the bindings before it. "Ctrl + P" on a binding clashes with a dictate of "ctrl+p".
  std::vector<std::string> taken{out.asr, out.dictate, out.polish};
  for (const auto& b : out.app_bindings) {
    for (const auto& t : taken)
      if (t == b.shortcut) return fail("快捷键绑定冲突：" + b.shortcut);
    taken.push_back(b.shortcut);
  }
  return out;
}

bool is_ctrl_only_shortcut(std::string_view s) {
  auto n = normalize_shortcut(s);
  auto plus = n.find('+');
  if (plus == std::string::npos) return false;
  // Exactly one part may follow ctrl: "ctrl+p" passes, while "ctrl" and "ctrl+shift+p" do not.
  return n.substr(0, plus) == "ctrl" && plus + 1 < n.size() && n.find('+', plus + 1) == std::string::npos;
}

// The normalised form decides what counts as a repeat, but the text as given is what gets
// registered. The old shortcuts are removed first, so after a failed registration they are gone
// and some new ones may be in place; a caller that wants a working set has to register another
// profile.
Status register_shortcut_profile(const framework::AppHandle& app, const ShortcutProfile& profile) {
  std::vector<std::string> list;
  std::vector<std::string> canonical;
  auto add = [&](const std::string& s) {
    auto c = normalize_shortcut(s);
    for (const auto& seen : canonical)
      if (seen == c) return;
    canonical.push_back(c);
    list.push_back(s);
  };
  add(profile.asr);
  add(profile.dictate);
  add(profile.polish);
  for (const auto& b : profile.app_bindings) add(b.shortcut);
  auto& backend = app.backend();
  if (auto r = backend.unregister_all_shortcuts(); !r) return fail("注销旧快捷键失败：" + r.error().text);
  for (const auto& s : list) {
    if (auto r = backend.register_shortcut(s); !r) return fail("注册新快捷键失败：" + r.error().text);
  }
  return {};
}

// Keeps three outcomes apart: an error when the document cannot be read or its shortcuts are
// invalid, NoSavedProfile when the key is absent, and otherwise a normalised profile.
Result<StartupProfile> read_startup_shortcut_profile(const framework::AppHandle& app) {
  auto doc = app_core::read_local_config_document(app);
  if (!doc) return fail(doc.error());
  auto it = doc->items.find(std::string(app_core::kShortcutsKey));
  if (it == doc->items.end()) return StartupProfile(NoSavedProfile{});
  auto profile = shortcut_profile_from_json(*it);
  if (!profile) return fail("解析快捷键配置失败：" + profile.error().text);
  auto normalized = normalize_shortcut_profile(*profile);
  if (!normalized) return fail(normalized.error());
  return StartupProfile(std::move(*normalized));
}

// The two locks are taken one after the other and not held together. A failure on the second
// leaves the new profile stored beside the old status.
Status set_shortcut_runtime_status(RuntimeShortcuts& runtime, const ShortcutProfile& profile, bool ready,
                                   const std::string& message) {
  {
    auto lock = runtime.profile.lock();
    if (!lock) return fail("保存快捷键失败：状态锁已损坏");
    **lock = profile;
  }
  auto lock = runtime.status.lock();
  if (!lock) return fail("保存快捷键注册结果失败：状态锁已损坏");
  **lock = ShortcutRegistrationStatus{message, ready};
  return {};
}

Status set_shortcut_runtime(RuntimeShortcuts& runtime, const ShortcutProfile& profile,
                            const std::optional<std::string>& failure) {
  if (!failure) return set_shortcut_runtime_status(runtime, profile, true, "快捷键已注册");
  return set_shortcut_runtime_status(runtime, profile, false, "快捷键注册失败：" + cut_detail(*failure));
}

StartupRegistration register_startup_shortcuts(const framework::AppHandle& app) {
  const ShortcutProfile fallback = ShortcutProfile::default_profile();
  ShortcutProfile candidate = fallback;
  std::string message = "快捷键已注册";
  auto saved = read_startup_shortcut_profile(app);
  // Having no saved profile is not an error: candidate stays at the default and the message stays
  // the plain success text.
  if (!saved) {
    message = "读取已保存快捷键失败，已使用默认快捷键：" + cut_detail(saved.error().text);
  } else if (auto* p = std::get_if<ShortcutProfile>(&*saved)) {
    candidate = *p;
  }
  auto first = register_shortcut_profile(app, candidate);
  if (first) return {candidate, true, message};
  // Trying the default again would repeat the same registration, so the failure is final here.
  if (candidate == fallback) return {candidate, false, "快捷键注册失败：" + cut_detail(first.error().text)};
  auto second = register_shortcut_profile(app, fallback);
  if (second) return {fallback, true, "已保存快捷键注册失败，已恢复默认快捷键：" + cut_detail(first.error().text)};
  return {candidate, false,
          "已保存快捷键注册失败：" + cut_detail(first.error().text) + "；默认快捷键注册也失败：" +
              cut_detail(second.error().text)};
}

Result<ShortcutProfile> register_shortcuts(const framework::AppHandle& app, std::string_view window,
                                           RuntimeShortcuts& runtime, const ShortcutProfile& shortcuts) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  auto next = normalize_shortcut_profile(shortcuts);
  if (!next) return fail(next.error());
  ShortcutProfile previous;
  {
    // The old profile is copied before registration replaces it, for the way back. The lock ends
    // with this block because set_shortcut_runtime_status takes it again.
    auto lock = runtime.profile.lock();
    if (!lock) return fail("读取快捷键状态失败：状态锁已损坏");
    previous = **lock;
  }
  auto registered = register_shortcut_profile(app, *next);
  if (registered) {
    if (auto stored = set_shortcut_runtime(runtime, *next, std::nullopt); !stored) return fail(stored.error());
    return std::move(*next);
  }
  const std::string e = registered.error().text;
  // A status that cannot be stored leaves only the registration's own failure to tell.
  if (auto restored = register_shortcut_profile(app, previous); restored) {
    (void)set_shortcut_runtime_status(runtime, previous, true, "新快捷键注册失败，已保留原快捷键：" + cut_detail(e));
  } else {
    (void)set_shortcut_runtime(runtime, *next,
                               cut_detail(e) + "；恢复原快捷键失败：" + cut_detail(restored.error().text));
  }
  // The caller gets the first error even if the old shortcuts are back, as the requested change
  // did not happen.
  return fail(registered.error());
}

Status suspend_shortcuts_for_recording(const framework::AppHandle& app, std::string_view window) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  // Only the registrations go; the runtime profile and status stay, so register_shortcuts still
  // has a profile to fall back to.
  if (auto r = app.backend().unregister_all_shortcuts(); !r) return fail("暂停快捷键失败：" + r.error().text);
  return {};
}

}  // namespace tw::voice
