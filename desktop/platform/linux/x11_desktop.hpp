#pragma once
// Pieces of the X11 desktop input shared by linux/x11_*.cpp; no Xlib names leak out of here.

#include <memory>
#include <string>

#include "desktop/platform/desktop_input.hpp"

namespace tw::platform::x11 {

// Xlib defines `Status` as a macro: the files that include it name our own type through this.
using Outcome = tw::Status;
using Press = platform::KeyPress;  // `KeyPress` is an Xlib macro as well

// Opens a connection whose protocol errors (a requestor window that vanished mid-transfer, a focus
// window gone between two questions) are dropped instead of ending the process; errors of other
// connections go on to the handler that was installed before. The result is an Xlib `Display*`.
void* open_quiet_display(const std::string& name);
void close_quiet_display(void* display);

Result<std::shared_ptr<Clipboard>> make_clipboard(const std::string& display, const Clock& clock);

}  // namespace tw::platform::x11
