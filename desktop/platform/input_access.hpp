#pragma once
// Whether this process may send input events to other applications and listen to the keyboard.
// On X11 both are questions about the display server: a client may post key events when the server
// offers XTest, and may watch keys system-wide when it offers XInput 2 (raw events), which is what
// the key monitor listens with. Nothing is granted without a display.

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tw::platform {

struct InputAccessStatus {
  bool xtest = false;
  bool xinput2 = false;
  bool xrecord = false;
  // Posting key events to the application in front (pasting, reading the selection).
  bool accessibility_trusted() const { return xtest; }
  // Listening to key presses meant for other applications, as the key monitor does.
  bool input_monitoring_trusted() const { return xinput2; }
};

class InputAccess {
 public:
  virtual ~InputAccess() = default;
  // Asks the display server; a display that cannot be opened is a failure with the reason.
  virtual Result<InputAccessStatus> query() = 0;
};

// `display` is the X display name captured at start-up (":0"); none: no display, nothing granted.
std::shared_ptr<InputAccess> make_x11_input_access(std::optional<std::string> display);

}  // namespace tw::platform
