#pragma once
// The application's built-in configuration: product and package, the four windows and their
// pages, the content security policy, the pages' capability, the bundle's icons and executables
// and the embedded assets. Nothing of it is read from disk at run time.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/framework.hpp"

namespace tw::context {

inline constexpr const char* kIdentifier = "com.tidewell.desktop";
inline constexpr const char* kProductName = "Tidewell";
inline constexpr const char* kVersion = "0.1.28";
inline constexpr const char* kDescription = "轻量语音转写工具";
inline constexpr const char* kPackageName = "tarvik";
inline constexpr const char* kAuthor = "Tidewell";

// The interface's policy; `script_hashes` are the base64 SHA-256 digests of the inline scripts of
// the pages, each admitted to "script-src" as 'sha256-...'.
std::string content_security_policy(const std::vector<std::string>& script_hashes = {});

// The default window icon, 32 x 32 RGBA.
std::string default_window_icon_rgba();

framework::AppContext build_app_context();

}  // namespace tw::context
