/*
 * Translates between a page in the web view and the native side. The injected script posts each
 * call as JSON text, `decode_bridge_message` checks it, and `bridge_answer` encodes the reply that
 * the script's `settle` unpacks. Events go the other way: the page announces the names it listens
 * to, and `event_delivery_script` produces the call that hands a payload to its listeners. The
 * remaining functions map page names to addresses and request paths to embedded assets. The C++
 * functions keep no state; listeners and call numbers live in the page.
 */
#include "desktop/framework/gtk/bridge.hpp"

#include <limits>

#include "common/percent.hpp"

namespace tw::framework::gtk {

namespace {

// A page's call is small; anything this deep is not one of ours.
constexpr JsonLimits kMessageLimits{.max_depth = 64, .reject_duplicate_keys = true, .unique_root_members = {}};

}  // namespace

// Stops at the first fault and returns its text, so a call that comes back has an integer id, a
// non-empty name and an object as arguments. A repeated key, as in {"id":1,"id":2}, is already
// refused by the parser's limits. Whether the command exists is not checked here.
Result<BridgeCall> decode_bridge_message(std::string_view text) {
  auto parsed = parse_json(text, kMessageLimits);
  if (!parsed) return fail("命令消息不是有效的 JSON：" + parsed.error().text);
  if (!parsed->is_object()) return fail("命令消息必须是对象");
  BridgeCall call;
  const Json* id = find_member(*parsed, "id");
  // A number written as 1.0 parses as floating point and is refused as well.
  if (id == nullptr || !id->is_number_integer()) return fail("命令消息缺少整数 id");
  // Positive literals parse as unsigned: each kind is read through its own accessor.
  if (id->is_number_unsigned()) {
    const auto u = id->get<std::uint64_t>();
    // Without this check the cast below would turn a large id negative: 9223372036854775807 still
    // passes, 9223372036854775808 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("命令消息的 id 超出范围");
    call.id = static_cast<std::int64_t>(u);
  } else {
    // Only negative ids get here, since zero parses as unsigned too.
    call.id = id->get<std::int64_t>();
  }
  const Json* name = find_member(*parsed, "name");
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty())
    return fail("命令消息缺少命令名");
  call.name = name->get<std::string>();
  const Json* args = find_member(*parsed, "args");
  // The member is required even for commands without arguments; the script sends {} when the
  // caller passes none, while an explicit null is refused.
  if (args == nullptr || !args->is_object()) return fail("命令参数必须是 JSON 对象");
  call.args = *args;
  return call;
}

// One bad name refuses the whole list, so the caller never gets a part of it. An empty list is
// valid, and duplicates are kept. The length is counted in bytes, not characters: a name of 256
// bytes passes, one of 257 does not.
Result<std::vector<std::string>> decode_listened_events(const Json& args) {
  constexpr std::size_t kMaxNames = 256;
  constexpr std::size_t kMaxNameBytes = 256;
  const Json* events = find_member(args, "events");
  if (events == nullptr || !events->is_array()) return fail("事件订阅缺少事件名列表");
  if (events->size() > kMaxNames) return fail("事件订阅的事件名过多");
  std::vector<std::string> names;
  for (const Json& e : *events) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty() || e.get_ref<const std::string&>().size() > kMaxNameBytes)
      return fail("事件名无效");
    names.push_back(e.get<std::string>());
  }
  return names;
}

// Wraps the reply in the form `settle` expects: "ok" decides whether the page's promise resolves
// with "value" or rejects with "error". The ordered type keeps the members of the command's value
// in the order they were written.
std::string bridge_answer(const CommandReply& reply) {
  OrderedJson answer = OrderedJson::object();
  if (reply) {
    answer["ok"] = true;
    answer["value"] = *reply;
  } else {
    answer["ok"] = false;
    answer["error"] = reply.error();
  }
  return dump_json(answer);
}

bool is_embedded_origin(std::string_view uri) {
  constexpr std::string_view prefix = "tidewell://localhost";
  if (!uri.starts_with(prefix)) return false;
  if (uri.size() == prefix.size()) return true;
  const char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

// Full addresses and the about: and data: forms pass through unchanged. Everything else is taken
// as an embedded page, and its leading slashes are dropped so that exactly one separates host and
// page: "//index.html" and "index.html" give the same address.
std::string window_uri(std::string_view page) {
  if (page.find("://") != std::string_view::npos || page.starts_with("about:") || page.starts_with("data:"))
    return std::string(page);
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kScheme) + "://" + std::string(kHost) + "/" + std::string(page);
}

// The view points at a static literal, so it stays valid for the life of the program. Running the
// script twice in one page does nothing the second time, which keeps the listeners and call
// numbers. `invoke` counts from 1 and leaves id 0 to the script's own messages. A name stays known
// after its last listener is removed, so it is not announced again. `deliver` walks a copy of the
// listeners, so one may remove itself, and one that throws does not stop the rest.
std::string_view page_bridge_script() {
  // Frozen and non-writable so that page code can wrap the bridge but never replace what the
  // native side calls into.
  static constexpr std::string_view script = R"js((() => {
  if (window.__TIDEWELL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tidewell;
  let nextId = 1;
  const listeners = new Map();
  // What is sent to this page before it listens is kept on the native side: each name is announced
  // once, the names of one task together, so that what was kept for them arrives in the order sent.
  let announcing = null;
  const announce = (event) => {
    if (!handler) return;
    if (announcing === null) {
      announcing = [];
      Promise.resolve().then(() => {
        const events = announcing;
        announcing = null;
        handler.postMessage(JSON.stringify({ id: 0, name: "tidewell:listen", args: { events } })).catch(() => {});
      });
    }
    announcing.push(event);
  };
  // The answer arrives as JSON text, so that its members keep the order the command wrote.
  const settle = (text) => {
    let answer;
    try {
      answer = typeof text === "string" ? JSON.parse(text) : text;
    } catch (e) {
      answer = undefined;
    }
    if (answer && answer.ok === true) return answer.value;
    throw (answer && "error" in answer) ? answer.error : "命令没有有效的回复";
  };
  const api = {
    invoke(name, args) {
      if (!handler) return Promise.reject("命令通道不可用");
      const id = nextId++;
      let message;
      try {
        message = JSON.stringify({ id, name, args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject("命令参数无法编码为 JSON");
      }
      return handler.postMessage(message).then(settle);
    },
    listen(event, fn) {
      event = String(event);
      if (!listeners.has(event)) {
        listeners.set(event, new Set());
        announce(event);
      }
      listeners.get(event).add(fn);
      return () => { const s = listeners.get(event); if (s) s.delete(fn); };
    },
    deliver(event, payload) {
      const s = listeners.get(event);
      if (s) for (const fn of Array.from(s)) { try { fn(payload); } catch (e) { console.error(e); } }
      window.dispatchEvent(new CustomEvent("tidewell:event", { detail: { event, payload } }));
    },
  };
  Object.defineProperty(window, "__TIDEWELL__", { value: Object.freeze(api), writable: false, configurable: false });
  // A press anywhere inside a drag region moves the window: on the region itself and on what it
  // merely shows (a logo, a title). A control met on the way up to the region keeps its press, as
  // does anything marked "no-drag", so buttons, links and fields inside a region still work.
  const keepsPress = 'button, a, input, textarea, select, [role="button"], [contenteditable]:not([contenteditable="false"]), .no-drag';
  const startsDrag = (target) => {
    if (!(target instanceof Element)) return false;
    const region = target.closest("[data-drag-region]");
    if (!region) return false;
    for (let e = target; e !== region; e = e.parentElement) if (e.matches(keepsPress)) return false;
    return true;
  };
  window.addEventListener("mousedown", (e) => {
    if (!handler || e.button !== 0 || e.detail > 1 || !startsDrag(e.target)) return;
    e.preventDefault();
    handler.postMessage(JSON.stringify({ id: 0, name: "tidewell:start-dragging", args: {} })).catch(() => {});
  }, true);
})();)js";
  return script;
}

// The name is encoded as a JSON string, so quotes or line breaks in it remain inside the literal.
// The leading test makes the script do nothing in a page that has no bridge.
std::string event_delivery_script(std::string_view event, const OrderedJson& payload) {
  return "window.__TIDEWELL__ && window.__TIDEWELL__.deliver(" + dump_json(Json(std::string(event))) + ", " +
         dump_json(payload) + ");";
}

// The result points into `assets`, so the map must outlive it and keep that entry. It is null only
// when "index.html" is missing as well. The path should come without its query, which would
// otherwise become part of the key.
const std::pair<const std::string, Asset>* resolve_asset(const std::map<std::string, Asset>& assets,
                                                         std::string_view request_path) {
  // Decoded before the slashes are stripped, so that an encoded leading slash (%2F) is removed
  // too.
  std::string path = percent::decode(request_path);
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // The first hit wins: "/settings" tries "settings", "settings.html", "settings/index.html" and
  // at last "index.html", so an unknown path gets the start page.
  for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (auto it = assets.find(key); it != assets.end()) return &*it;
  }
  return nullptr;
}

}  // namespace tw::framework::gtk
