#pragma once
// What travels between a page and the command channel, apart from any web view: the page's call
// message, the answer that settles its promise, the page script that makes the calls and receives
// the events, the one origin whose pages may call, and the lookup of an embedded asset.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::framework::gtk {

inline constexpr std::string_view kScheme = "tidewell";
inline constexpr std::string_view kHost = "localhost";
// The script-message handler the page posts its calls to.
inline constexpr std::string_view kMessageHandler = "tidewell";
// The framework's own call that a press on a drag region posts: the window follows the pointer
// until the button is released. Only windows whose capability grants the permission may.
inline constexpr std::string_view kStartDraggingCommand = "tidewell:start-dragging";
inline constexpr std::string_view kStartDraggingPermission = "core:window:allow-start-dragging";

// The framework's own call with which a page says that it listens to events of some names from now
// on; `args` is {"events": [names]}. What was kept for those names is handed over then.
inline constexpr std::string_view kListenCommand = "tidewell:listen";

struct BridgeCall {
  std::int64_t id = 0;
  std::string name;
  Json args;  // an object
};

// One call as the page script sends it: a JSON text {"id": integer, "name": text, "args": object}.
Result<BridgeCall> decode_bridge_message(std::string_view text);

// The names of a listen call; at most a few hundred short names.
Result<std::vector<std::string>> decode_listened_events(const Json& args);

// The text that settles the page's promise (the page parses it): {"ok":true,"value":V} resolves
// with V, {"ok":false,"error":E} rejects with E.
std::string bridge_answer(const CommandReply& reply);

// True only for tidewell://localhost pages: no user part, no port.
bool is_embedded_origin(std::string_view uri);

// "tidewell://localhost/<page>" for an embedded page; a URI with a scheme of its own stays as it is.
std::string window_uri(std::string_view page);

// The page script of the built-in windows: `window.__TIDEWELL__.invoke(name, args)` returns a
// Promise, `listen(event, fn)` subscribes (and returns the unsubscribe function; the first listener
// of a name is announced with a kListenCommand call, the names of one task in one call); events arrive
// through `__TIDEWELL__.deliver(event, payload)`, which also dispatches a DOM "tidewell:event"
// CustomEvent whose detail is {event, payload}. A press of the primary button inside an element
// that carries the attribute `data-drag-region` starts moving the window, unless the pressed
// element or one of its ancestors below the region is a control (button, a, input, textarea,
// select, role "button", contenteditable) or carries the class `no-drag`.
std::string_view page_bridge_script();

// The script that hands one event to a page; both values are passed as JSON literals.
std::string event_delivery_script(std::string_view event, const OrderedJson& payload);

// The asset that answers a request path (without query and fragment, as the URI carries it):
// the path itself, then path + ".html", path + "/index.html", then the entry page "index.html".
// Nothing when none of them is embedded.
const std::pair<const std::string, Asset>* resolve_asset(const std::map<std::string, Asset>& assets,
                                                         std::string_view request_path);

}  // namespace tw::framework::gtk
