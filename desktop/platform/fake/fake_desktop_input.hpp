#pragma once
// Stand-ins for the application in front, the clipboard and synthetic input, for the tests of the
// steps built on them. Each records what was asked of it.

#include <deque>
#include <string>
#include <vector>

#include "desktop/platform/desktop_input.hpp"

namespace tw::platform::fake {

// Answers the front-application names in turn; the last one repeats.
class FakeFrontApplication final : public FrontApplication {
 public:
  std::deque<Result<std::string>> names{std::string("Editor")};
  std::deque<FocusStatus> focuses{FocusStatus{"role=window", true}};
  std::optional<ScreenPoint> point;
  int focus_reads = 0;

  Result<std::string> name() override { return next(names); }
  FocusStatus focus() override {
    ++focus_reads;
    return next(focuses);
  }
  std::optional<ScreenPoint> focus_point() override { return point; }

 private:
  template <typename T>
  static T next(std::deque<T>& q) {
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
};

class FakeClipboard final : public Clipboard {
 public:
  ClipboardContents contents;
  std::optional<std::string> capture_failure, restore_failure, write_failure, read_failure;
  // Stands for the application in front answering Control+C: replaces the clipboard's text.
  std::optional<std::string> copied_on_shortcut;
  std::vector<std::string> calls;

  Result<ClipboardContents> capture() override {
    calls.push_back("capture");
    if (capture_failure) return fail(*capture_failure);
    return contents;
  }
  Status restore(const ClipboardContents& c) override {
    calls.push_back("restore");
    if (restore_failure) return fail(*restore_failure);
    contents = c;
    return {};
  }
  Status write_text(const std::string& text) override {
    calls.push_back("write " + text);
    if (write_failure) return fail(*write_failure);
    contents = {{{{{"UTF8_STRING", text}}}}};
    return {};
  }
  Result<std::string> read_text() override {
    calls.push_back("read");
    if (read_failure) return fail(*read_failure);
    for (const auto& item : contents.items)
      for (const auto& r : item.representations)
        if (r.type == "UTF8_STRING") return r.data;
    return std::string();
  }
};

class FakeKeyboard final : public KeyboardInjector {
 public:
  bool trust = true;
  std::optional<std::string> send_failure;
  FakeClipboard* clipboard = nullptr;  // receives `copied_on_shortcut` on Control+C
  std::vector<std::string> sent;
  std::vector<ScreenPoint> clicks;

  Result<std::string> send_shortcut(const std::string& key) override {
    if (send_failure) return fail(*send_failure);
    sent.push_back(key);
    if (key == "c" && clipboard && clipboard->copied_on_shortcut)
      clipboard->contents = {{{{{"UTF8_STRING", *clipboard->copied_on_shortcut}}}}};
    return std::string("XTest");
  }
  Status click(ScreenPoint at) override {
    clicks.push_back(at);
    return {};
  }
  bool trusted() override { return trust; }
};

}  // namespace tw::platform::fake
