#pragma once
// WebKit opened when the first window backend is made rather than linked into the program: the
// library binds all its imports when it is loaded, which costs every start of the program more
// than a hundred milliseconds, and a headless run never shows a page. The table is typed from
// WebKit's own declarations, so a call through it is checked as a direct call would be.

#include <webkit2/webkit2.h>

#include "common/result.hpp"

namespace tw::framework::gtk {

// Every WebKit, JavaScriptCore and libsoup function the window backend calls.
#define TIDEWELL_WEBKIT_FUNCTIONS(X)                                       \
  X(jsc_value_get_context)                                                 \
  X(jsc_value_is_string)                                                   \
  X(jsc_value_is_undefined)                                                \
  X(jsc_value_new_string)                                                  \
  X(jsc_value_to_json)                                                     \
  X(jsc_value_to_string)                                                   \
  X(soup_message_headers_append)                                           \
  X(soup_message_headers_new)                                              \
  X(webkit_script_message_reply_ref)                                       \
  X(webkit_script_message_reply_return_error_message)                      \
  X(webkit_script_message_reply_return_value)                              \
  X(webkit_script_message_reply_unref)                                     \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled)           \
  X(webkit_security_manager_register_uri_scheme_as_secure)                 \
  X(webkit_settings_new)                                                   \
  X(webkit_settings_set_hardware_acceleration_policy)                      \
  X(webkit_uri_scheme_request_finish_with_response)                        \
  X(webkit_uri_scheme_request_get_path)                                    \
  X(webkit_uri_scheme_request_get_uri)                                     \
  X(webkit_uri_scheme_response_new)                                        \
  X(webkit_uri_scheme_response_set_content_type)                           \
  X(webkit_uri_scheme_response_set_http_headers)                           \
  X(webkit_uri_scheme_response_set_status)                                 \
  X(webkit_user_content_manager_add_script)                                \
  X(webkit_user_content_manager_new)                                       \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                                \
  X(webkit_user_script_unref)                                              \
  X(webkit_web_context_get_security_manager)                               \
  X(webkit_web_context_new)                                                \
  X(webkit_web_context_register_uri_scheme)                                \
  X(webkit_web_view_evaluate_javascript)                                   \
  X(webkit_web_view_evaluate_javascript_finish)                            \
  X(webkit_web_view_get_type)                                              \
  X(webkit_web_view_get_uri)                                               \
  X(webkit_web_view_load_uri)                                              \
  X(webkit_web_view_set_background_color)

struct WebKitLibrary {
#define TIDEWELL_WEBKIT_POINTER(name) decltype(&::name) name = nullptr;
  TIDEWELL_WEBKIT_FUNCTIONS(TIDEWELL_WEBKIT_POINTER)
#undef TIDEWELL_WEBKIT_POINTER
};

// Opens the library the first time; every later call answers the same table or the same failure.
Result<const WebKitLibrary*> open_webkit();

// The table of a successful `open_webkit`, for code that only runs once a backend exists.
const WebKitLibrary& webkit();

}  // namespace tw::framework::gtk
