#pragma once

// A private X server for tests of real windows, so that no test ever draws on (or grabs keys of)
// the machine's own display. The server picks a free display number itself (-displayfd), which
// lets several build trees run GUI tests at once. A window manager (openbox) and a compositor
// (xcompmgr) are started on request: keep-above needs the first, transparent windows the second.
// Every child sees the display only through its own environment; all are ended and reaped by the
// destructor.

#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace tw::testing {

// Outside the class: g++ 12 cannot use a nested struct's member initialisers in a default argument
// of the enclosing class.
struct XvfbDisplayOptions {
  bool window_manager = true;
  bool compositor = false;
  int width = 1920;
  int height = 1080;
  // Extensions the server leaves out, by their X names ("XTEST"); Xvfb can leave out only some.
  std::vector<std::string> without_extensions{};
};

class XvfbDisplay {
 public:
  using Options = XvfbDisplayOptions;

  explicit XvfbDisplay(Options o = {});
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // True once the server and every helper asked for are up.
  bool ready() const { return problem_.empty() && !display_.empty(); }
  // Why the display is not ready (empty when it is).
  const std::string& problem() const { return problem_; }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  void start(const Options& o);
  void stop();

  std::optional<process::Child> server_;
  std::optional<process::Child> window_manager_;
  std::optional<process::Child> compositor_;
  std::string display_;
  std::string problem_;
};

}  // namespace tw::testing
