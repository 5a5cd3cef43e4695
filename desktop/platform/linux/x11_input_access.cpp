#include "desktop/platform/input_access.hpp"

// Xlib's macros (Status, True, None...) would rewrite our own names: its headers come last.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>

namespace tw::platform {

namespace {

class X11InputAccess final : public InputAccess {
 public:
  explicit X11InputAccess(std::optional<std::string> display) : display_(std::move(display)) {}

  Result<InputAccessStatus> query() override {
    if (!display_ || display_->empty()) return InputAccessStatus{};
    // A display of our own for each question: the answer may change as the server restarts, and
    // no connection is held between queries.
    Display* d = XOpenDisplay(display_->c_str());
    if (d == nullptr) return fail("无法连接 X 显示服务：" + *display_);
    InputAccessStatus status;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    status.xtest = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) == True;
    int opcode = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event_base, &error_base) == True) {
      int xi_major = 2, xi_minor = 0;
      status.xinput2 = XIQueryVersion(d, &xi_major, &xi_minor) == Success && xi_major >= 2;
    }
    int record_major = 0, record_minor = 0;
    status.xrecord = XRecordQueryVersion(d, &record_major, &record_minor) != 0;
    XCloseDisplay(d);
    return status;
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<InputAccess> make_x11_input_access(std::optional<std::string> display) {
  return std::make_shared<X11InputAccess>(std::move(display));
}

}  // namespace tw::platform
