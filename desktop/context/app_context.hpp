#pragma once
// The application's built-in configuration: product, version, the four windows and their pages,
// the content security policy and the embedded assets.

#include "desktop/framework/framework.hpp"

namespace tw::context {

inline constexpr const char* kIdentifier = "com.tidewell.desktop";
inline constexpr const char* kProductName = "Tidewell";
inline constexpr const char* kVersion = "0.1.0";

framework::AppContext build_app_context();

}  // namespace tw::context
