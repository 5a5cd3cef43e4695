#include "desktop/framework/gtk/webkit_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace tw::framework::gtk {

namespace {

// The soname of WebKit2GTK 4.1; JavaScriptCore and libsoup come with it as its dependencies.
constexpr const char* kLibraryName = "libwebkit2gtk-4.1.so.0";

struct Opened {
  WebKitLibrary table;
  std::string failure;
};

Opened open_once() {
  Opened opened;
  // Never closed: WebKit keeps threads and type registrations for the rest of the process.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    opened.failure = std::string("无法加载 WebKit：") + (why != nullptr ? why : kLibraryName);
    return opened;
  }
#define TIDEWELL_WEBKIT_RESOLVE(name)                                                  \
  opened.table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));    \
  if (opened.table.name == nullptr) {                                                  \
    opened.failure = std::string("WebKit 缺少函数 ") + #name;                          \
    return opened;                                                                     \
  }
  TIDEWELL_WEBKIT_FUNCTIONS(TIDEWELL_WEBKIT_RESOLVE)
#undef TIDEWELL_WEBKIT_RESOLVE
  return opened;
}

const Opened& opened() {
  static const Opened once = open_once();
  return once;
}

}  // namespace

Result<const WebKitLibrary*> open_webkit() {
  const Opened& o = opened();
  if (!o.failure.empty()) return fail(o.failure);
  return &o.table;
}

const WebKitLibrary& webkit() {
  const Opened& o = opened();
  // A backend exists only after a successful open, so this is a fault in the caller.
  if (!o.failure.empty()) std::abort();
  return o.table;
}

}  // namespace tw::framework::gtk
