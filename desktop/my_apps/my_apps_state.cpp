/*
 * Runs the locally hosted static sites and remote links a user has registered, keeping the stored
 * document, the site folders, the running servers and the public tunnel in step. Changes follow
 * one path: take the document lock, load, check the request, touch files and servers, save, then
 * start the site and build a response. Two locks are used: a mutex tied to the document's path,
 * and the state lock over the server and status maps. The state lock is taken second and held only
 * for map access, never across a server start, a server stop or a tunnel call. initialize comes
 * before other operations, because it clears leftovers they could still be using, and shutdown
 * stops what is registered.
 */
#include "desktop/my_apps/detail/my_apps_state.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tw::my_apps {

namespace {

constexpr std::string_view kAppMissing = "应用不存在，请刷新后重试。";

// create, update, remove and restart hold this from loading the document until they return, so a
// check made on the loaded copy still holds when it is saved. start_local_app, stop and set_status
// do not take it, which is why they can be called while it is held.
std::mutex& document_lock(const fs::path& dir) { return files::path_lock(dir / kDocumentFileName); }

// Returns a pointer into doc.apps, or null when no id matches. Adding or erasing records can
// invalidate it, so callers copy what they need before changing the list.
const MyAppRecord* find_record(const MyAppsDocument& doc, const std::string& id) {
  for (const auto& r : doc.apps) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// skip_id lets an app keep its own port during an update. If app A is stored on 5000, checking
// 5000 with A skipped gives false, while the same check for app B gives true. Stopped apps count
// too, since the stored records are compared, not the running servers.
bool port_taken(const MyAppsDocument& doc, std::uint16_t port, const std::optional<std::string>& skip_id) {
  return std::any_of(doc.apps.begin(), doc.apps.end(), [&](const MyAppRecord& r) {
    return r.port == port && (!skip_id || r.id != *skip_id);
  });
}

// Whether a listener could be opened on the port of every IPv4 interface, as a site server opens it.
bool port_bindable(std::uint16_t port) {
  // The probe socket closes on return, so the answer describes that moment only and holds no claim
  // on the port.
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  const int fd = socket.get();
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port and address must be in network byte order: 8080 is 0x1F90 and has to lie in memory as 1F
  // 90, which htons ensures on any host.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // listen is tried as well because, with SO_REUSEADDR set, Linux can let two sockets bind one
  // port while neither is listening; the conflict then shows only at listen.
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
}

std::string failed_start_message(const Error& e) { return "启动失败：" + e.text; }

// An absent port is never reserved, so remote records pass.
bool is_reserved(const MyAppsSettings& settings, std::optional<std::uint16_t> port) {
  return port && std::find(settings.reserved_ports.begin(), settings.reserved_ports.end(), *port) !=
                     settings.reserved_ports.end();
}

// The editable members of a request applied over `base` (the stored record on an update, an empty
// one on a create): the checks every create and update makes before anything changes.
Result<MyAppRecord> apply_request(const CreateMyAppParams& p, const MyAppRecord& base, bool is_update) {
  // The name is validated as received and stored trimmed.
  if (auto n = validate_name(p.name); !n) return fail(n.error());
  MyAppRecord r = base;
  r.name = std::string(text::trim(p.name));
  // An update that omits the logo keeps the stored one. A create always goes through validation,
  // with an empty string when no logo was sent.
  if (p.logo_data_url || !is_update) {
    auto logo = validate_logo_data_url(p.logo_data_url.value_or(""));
    if (!logo) return fail(logo.error());
    r.logo_data_url = std::move(*logo);
  }
  // Stored port and subdomain are inherited only when the record was already local; a switch from
  // remote must supply its own port.
  const bool was_local = base.access_type == MyAppAccessType::local;
  r.access_type = p.access_type;
  if (p.access_type == MyAppAccessType::remote) {
    // A member left out of an update keeps the stored value.
    const std::string candidate = p.remote_url ? *p.remote_url : (is_update ? base.remote_url.value_or("") : "");
    auto url = validate_remote_url(candidate);
    if (!url) return fail(url.error());
    r.remote_url = std::move(*url);
    // A remote record gives up its port and subdomain, so port_taken and allocate_port no longer
    // count them as used.
    r.port.reset();
    r.public_subdomain.reset();
    return r;
  }
  // Updating a local app stored on 5000 without sending a port keeps 5000. On a create, or a
  // switch from remote to local, the same omission leaves nothing here and fails below.
  const std::optional<std::uint16_t> port = p.port ? p.port : (is_update && was_local ? base.port : std::nullopt);
  if (!port) return fail("请填写本地服务端口。");
  // 1023 is refused and 1024 accepted; the upper end, 65535, comes from the 16-bit type.
  if (*port < 1024) return fail("端口必须大于等于 1024。");
  // Only a create insists on an archive here, since an updated app may keep the site already on
  // disk.
  if (!is_update && (!p.zip_data_url || text::is_blank(*p.zip_data_url))) return fail("请上传静态页面 zip 包。");
  const std::optional<std::string> wanted =
      p.public_subdomain ? p.public_subdomain : (is_update && was_local ? base.public_subdomain : std::nullopt);
  auto subdomain = normalize_public_subdomain(wanted);
  if (!subdomain) return fail(subdomain.error());
  r.port = port;
  r.remote_url.reset();
  r.public_subdomain = std::move(*subdomain);
  return r;
}

}  // namespace

std::string reserved_port_message(std::uint16_t port) {
  return "端口 " + std::to_string(port) + " 已保留给 Tidewell 自身的服务，请换一个端口。";
}

RuntimeMyApps::RuntimeMyApps(MyAppsSettings settings, MyAppTunnelControl tunnel)
    : settings_(std::move(settings)), tunnel_(std::move(tunnel)) {}

// Gives an empty string when no tunnel callback is installed.
std::string RuntimeMyApps::public_url(const std::string& subdomain) const {
  return tunnel_.public_url ? tunnel_.public_url(subdomain) : std::string();
}

// Status and message are replaced together under the lock, so a reader never sees one without the
// other. An id not yet in the map gets a new entry.
Status RuntimeMyApps::set_status(const std::string& app_id, MyAppServiceStatus status, std::string message) {
  auto lock = state.lock();
  if (!lock) return fail(kStateLockPoisoned);
  (*lock)->statuses[app_id] = MyAppRuntimeStatus{status, std::move(message)};
  return {};
}

// Asks the server itself for its port instead of reading the stored number. No value means either
// that no server is registered or that the state lock could not be taken.
std::optional<std::uint16_t> RuntimeMyApps::running_port(const std::string& app_id) {
  auto lock = state.lock();
  if (!lock) return std::nullopt;
  auto it = (*lock)->site_servers.find(app_id);
  if (it == (*lock)->site_servers.end()) return std::nullopt;
  return it->second.server->port();
}

// Works on a copy of the statuses, so the LAN address lookup and the response building run without
// the state lock.
Result<MyAppResponse> RuntimeMyApps::response_for(const MyAppRecord& record) {
  StatusMap statuses;
  {
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    statuses = (*lock)->statuses;
  }
  return build_app_response(record, statuses, resolve_lan_ip(),
                            [this](const std::string& s) { return public_url(s); });
}

// Starts the site's server, or keeps one already on the right port, then asks for the tunnel.
// Failures are returned but not recorded as a failed status; that is left to the caller, because
// the status may still read starting or paused at that point.
Status RuntimeMyApps::start_local_app(const framework::AppHandle& app, const MyAppRecord& record) {
  if (!record.port) return fail("本地托管应用缺少端口。");
  const std::uint16_t port = *record.port;
  // A record from an older file may hold one of the product's ports: it is not started there.
  if (is_reserved(settings_, port)) return fail(reserved_port_message(port));
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path folder = site_root(*dir, record.id);
  // Checked before anything is stopped, so a missing site leaves an existing server untouched.
  if (!site_has_index(folder)) return fail("站点目录缺少 index.html，请重新上传 zip 包。");

  bool running_on_port = false;
  {
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    auto it = (*lock)->site_servers.find(record.id);
    running_on_port = it != (*lock)->site_servers.end() && it->second.port == port;
  }
  // With the server already on this port, only the tunnel is requested again, and server and
  // status stay as they are. A caller that needs a fresh server must call stop first, as restart
  // and update do.
  if (running_on_port) {
    if (!tunnel_.start) return {};
    auto started = tunnel_.start(app, record, port);
    if (!started) return fail(started.error());
    return {};
  }
  // Clears a server on another port along with its tunnel. It also runs when nothing was started,
  // and leaves the status paused, so starting has to be set after it.
  if (auto r = stop(app, record.id); !r) return r;
  if (auto r = set_status(record.id, MyAppServiceStatus::starting, "服务启动中。"); !r) return r;

  SiteServerOptions options;
  options.flavor = SiteFlavor::hosted;
  options.folder = folder;
  options.port = port;
  options.thread_name = "tidewell-my-app-" + record.id;
  options.limits = settings_.file_server;
  auto server = SiteServer::start(std::move(options));
  // Nothing is registered yet, so a failed start has no map entry to undo. Two error codes get
  // their own text and the rest are reported as the port being unavailable.
  if (!server) {
    const Error& e = server.error();
    if (e.has_code(kListenConfigFailed)) return fail("配置静态服务监听失败：" + e.text);
    if (e.has_code(kThreadFailed)) return fail("创建静态服务线程失败：" + e.text);
    return fail("端口 " + std::to_string(port) + " 不可用：" + e.text);
  }
  {
    // Server and running status are published under one lock, so no reader sees a running status
    // without its server. This precedes the tunnel start because the rollback through stop finds
    // the server in the map.
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    (*lock)->site_servers[record.id] = ManagedSiteServer{std::shared_ptr<SiteServer>(std::move(*server)), port};
    (*lock)->statuses[record.id] = MyAppRuntimeStatus{MyAppServiceStatus::running, "服务已启动。"};
  }
  bool connected = false;
  if (tunnel_.start) {
    auto started = tunnel_.start(app, record, port);
    if (!started) {
      // Without its tunnel the app is not left half started: the new server is stopped again and
      // the tunnel's error is returned.
      if (auto r = stop(app, record.id); !r) return r;
      return fail(started.error());
    }
    connected = *started;
  }
  // The public message needs both a connected tunnel and a subdomain; otherwise the plain running
  // message set above remains.
  if (connected && record.public_subdomain) {
    return set_status(record.id, MyAppServiceStatus::running, "服务已启动，公网访问已连接。");
  }
  return {};
}

// Takes the server out of the map, stops it, stops the tunnel, then marks the app paused. It can
// be called for an app that is not running: the server step is skipped and the rest still happens.
// An error on the way returns early and leaves the status unchanged.
Status RuntimeMyApps::stop(const framework::AppHandle& app, const std::string& app_id) {
  std::optional<ManagedSiteServer> taken;
  {
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    auto it = (*lock)->site_servers.find(app_id);
    if (it != (*lock)->site_servers.end()) {
      // Ownership moves out under the lock and the server is stopped after it is released, so
      // status readers do not wait for the shutdown.
      taken = std::move(it->second);
      (*lock)->site_servers.erase(it);
    }
  }
  if (taken) {
    if (auto r = taken->server->stop(); !r) return fail("静态服务线程异常退出。");
    taken.reset();
  }
  if (tunnel_.stop) {
    if (auto r = tunnel_.stop(app, app_id); !r) return r;
  }
  return set_status(app_id, MyAppServiceStatus::paused, "服务已暂停。");
}

Status RuntimeMyApps::shutdown(const framework::AppHandle& app) {
  std::vector<std::string> ids;
  {
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    // The ids are copied because stop takes the state lock itself and erases from this very map.
    for (const auto& [id, server] : (*lock)->site_servers) ids.push_back(id);
  }
  // Every app is stopped even when one fails, so no port outlives the exit.
  Status first;
  // first begins as success and takes only the earliest error: if the second and third apps fail,
  // the second's error is returned.
  for (const auto& id : ids) {
    if (auto r = stop(app, id); !r && first) first = r;
  }
  return first;
}

// Turns a failed start into a failed status and reports success. An error comes back only when
// that status cannot be written, so one broken app does not fail a create, an update or the start
// of the others.
Status RuntimeMyApps::start_or_record_failure(const framework::AppHandle& app, const MyAppRecord& record) {
  auto started = start_local_app(app, record);
  if (started) return {};
  return set_status(record.id, MyAppServiceStatus::failed, failed_start_message(started.error()));
}

Status RuntimeMyApps::initialize(const framework::AppHandle& app) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  if (auto r = ensure_my_apps_dirs(*dir); !r) return r;
  {
    // Before any operation runs: what saves and uploads cut short by an ended process left.
    std::lock_guard<std::mutex> document(document_lock(*dir));
    remove_leftover_document_temporaries(*dir);
    remove_leftover_site_folders(*dir);
  }
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  for (const auto& record : doc->apps) {
    // Remote apps have no server to start, and no status is written for them here.
    if (record.access_type != MyAppAccessType::local) continue;
    if (auto r = start_or_record_failure(app, record); !r) return r;
  }
  return {};
}

Result<std::vector<MyAppResponse>> RuntimeMyApps::list(const framework::AppHandle& app) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  StatusMap statuses;
  {
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    statuses = (*lock)->statuses;
  }
  // Resolved once, so all entries in the list show the same address.
  const std::string lan = resolve_lan_ip();
  std::vector<MyAppResponse> out;
  out.reserve(doc->apps.size());
  for (const auto& r : doc->apps) {
    out.push_back(build_app_response(r, statuses, lan, [this](const std::string& s) { return public_url(s); }));
  }
  return out;
}

Result<AllocateMyAppPortResponse> RuntimeMyApps::allocate_port(const framework::AppHandle& app) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  // Ports of stopped apps are included, since a port belongs to its record whether or not it is
  // being served.
  std::set<std::uint16_t> used;
  for (const auto& r : doc->apps) {
    if (r.port) used.insert(*r.port);
  }
  // The counter is wider than a port on purpose: with last_port at 65535 it reaches 65536 and the
  // loop ends, where a 16-bit counter would wrap to 0 and run forever.
  for (std::uint32_t p = settings_.first_port; p <= settings_.last_port; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    // The set and list lookups come before the probe, which has to open a socket. The lowest port
    // that passes wins, and it is only a suggestion: create checks the stored and reserved ports
    // again.
    if (used.contains(port) || is_reserved(settings_, port)) continue;
    if (port_bindable(port)) return AllocateMyAppPortResponse{port};
  }
  return fail("没有找到可用端口，请手动填写端口。");
}

Result<MyAppResponse> RuntimeMyApps::create(const framework::AppHandle& app, CreateMyAppParams params) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  // Held to the end, so two creates cannot both find the same port free and then both save it.
  std::lock_guard<std::mutex> document(document_lock(*dir));
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  const std::string now = now_iso_string();
  MyAppRecord base;
  // The id is needed before the archive is unpacked, because the site folder is named by it.
  base.id = new_app_id();
  base.created_at = now;
  base.updated_at = now;
  auto record = apply_request(params, base, false);
  if (!record) return fail(record.error());
  // A local record from apply_request always has a port, so reading it here and in the next check
  // is well defined.
  if (record->access_type == MyAppAccessType::local && is_reserved(settings_, record->port)) {
    return fail(reserved_port_message(*record->port));
  }
  if (record->access_type == MyAppAccessType::local && port_taken(*doc, *record->port, std::nullopt)) {
    return fail("该端口已被其它我的应用占用。");
  }
  if (auto r = ensure_unique_public_subdomain(doc->apps, std::nullopt, record->public_subdomain); !r) {
    return fail(r.error());
  }
  // Asked before unpacking, so a refused subdomain leaves no files behind.
  if (record->public_subdomain && tunnel_.ensure_available) {
    if (auto r = tunnel_.ensure_available(app, *record->public_subdomain); !r) return fail(r.error());
  }
  if (record->access_type == MyAppAccessType::local) {
    if (auto r = extract_site_zip(*dir, record->id, params.zip_data_url.value_or(""), settings_.extraction); !r) {
      return fail(r.error());
    }
  }
  // Changes only the loaded copy; the app exists for later calls once the save succeeds.
  doc->apps.push_back(*record);
  if (auto r = save_document(*dir, *doc); !r) {
    // No record names the site just extracted: it goes, so nothing is left without an owner.
    if (record->access_type == MyAppAccessType::local) (void)remove_site_dir(*dir, record->id);
    return fail(r.error());
  }
  // Starting comes after the save, so a site that cannot start is still stored and is returned
  // with a failed status.
  if (record->access_type == MyAppAccessType::local) {
    if (auto r = start_or_record_failure(app, *record); !r) return fail(r.error());
  }
  return response_for(*record);
}

Result<MyAppResponse> RuntimeMyApps::update(const framework::AppHandle& app, UpdateMyAppParams params) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  std::lock_guard<std::mutex> document(document_lock(*dir));
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  const MyAppRecord* found = find_record(*doc, params.id);
  if (found == nullptr) return fail(kAppMissing);
  // A full copy, because the loop below overwrites the element that found points to while the old
  // values are still needed.
  const MyAppRecord old = *found;
  const std::string now = now_iso_string();
  auto record = apply_request(params.fields, old, true);
  if (!record) return fail(record.error());
  record->id = old.id;
  record->created_at = old.created_at;
  record->updated_at = now;
  const bool now_local = record->access_type == MyAppAccessType::local;
  if (now_local && is_reserved(settings_, record->port)) return fail(reserved_port_message(*record->port));
  if (now_local && port_taken(*doc, *record->port, old.id)) return fail("该端口已被其它我的应用占用。");
  if (auto r = ensure_unique_public_subdomain(doc->apps, old.id, record->public_subdomain); !r) return fail(r.error());
  // The tunnel is asked only about a subdomain that has changed; keeping or dropping one skips the
  // question.
  if (record->public_subdomain != old.public_subdomain && record->public_subdomain && tunnel_.ensure_available) {
    if (auto r = tunnel_.ensure_available(app, *record->public_subdomain); !r) return fail(r.error());
  }
  if (now_local) {
    const bool has_site = site_has_index(site_root(*dir, old.id));
    const std::string zip = params.fields.zip_data_url.value_or("");
    // Unpacks when a new archive was sent or when no index file is on disk, as for an app that was
    // remote. A plain rename of a hosted app leaves its files alone.
    if (!has_site || !text::is_blank(zip)) {
      if (auto r = extract_site_zip(*dir, old.id, zip, settings_.extraction); !r) return fail(r.error());
    }
  }
  // Decided by the old type, so a local app turned remote is stopped as well. For one that stays
  // local, the stop makes the later start open a new server even on an unchanged port.
  if (old.access_type == MyAppAccessType::local) {
    if (auto r = stop(app, old.id); !r) return fail(r.error());
  }
  if (!now_local) {
    if (auto r = remove_site_dir(*dir, old.id); !r) return fail(r.error());
  }
  for (auto& r : doc->apps) {
    if (r.id == old.id) {
      r = *record;
      break;
    }
  }
  if (auto r = save_document(*dir, *doc); !r) return fail(r.error());
  // Set after the save and after stop, whose paused status it replaces.
  if (!now_local) {
    if (auto r = set_status(old.id, MyAppServiceStatus::unavailable, "远程 URL 无本地服务。"); !r) return fail(r.error());
  } else if (auto r = start_or_record_failure(app, *record); !r) {
    return fail(r.error());
  }
  return response_for(*record);
}

Result<MyAppOperationResponse> RuntimeMyApps::remove(const framework::AppHandle& app, const std::string& app_id) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  std::lock_guard<std::mutex> document(document_lock(*dir));
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  const MyAppRecord* found = find_record(*doc, app_id);
  if (found == nullptr) return fail(kAppMissing);
  // Copied now because erasing the record below leaves found unusable.
  const MyAppAccessType type = found->access_type;
  // Stopping comes first, so an error here leaves both the record and the site folder in place.
  if (auto r = stop(app, app_id); !r) return fail(r.error());
  const auto before = doc->apps.size();
  std::erase_if(doc->apps, [&](const MyAppRecord& r) { return r.id == app_id; });
  if (doc->apps.size() == before) return fail(kAppMissing);
  if (auto r = save_document(*dir, *doc); !r) return fail(r.error());
  // The folder goes only after the save, so a failed save does not leave a stored record without
  // its site.
  if (type == MyAppAccessType::local) {
    if (auto r = remove_site_dir(*dir, app_id); !r) return fail(r.error());
  }
  {
    // Must follow stop, which writes a paused entry for this id; erased any earlier, that entry
    // would come back.
    auto lock = state.lock();
    if (!lock) return fail(kStateLockPoisoned);
    (*lock)->statuses.erase(app_id);
  }
  return MyAppOperationResponse{true};
}

// A failed start is both recorded as a status and returned as an error, unlike in create and
// update, where it only shows in the status.
Result<MyAppResponse> RuntimeMyApps::restart(const framework::AppHandle& app, const std::string& app_id) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  std::lock_guard<std::mutex> document(document_lock(*dir));
  auto doc = load_document(*dir);
  if (!doc) return fail(doc.error());
  const MyAppRecord* found = find_record(*doc, app_id);
  if (found == nullptr) return fail(kAppMissing);
  const MyAppRecord record = *found;
  if (record.access_type == MyAppAccessType::remote) return fail("远程 URL 应用没有可重启的本地服务。");
  // Without this, start_local_app would find the server on its port and keep it, and nothing would
  // restart.
  if (auto r = stop(app, app_id); !r) return fail(r.error());
  if (auto r = start_local_app(app, record); !r) {
    if (auto s = set_status(app_id, MyAppServiceStatus::failed, failed_start_message(r.error())); !s) {
      return fail(s.error());
    }
    return fail(r.error());
  }
  return response_for(record);
}

Result<MyAppOperationResponse> RuntimeMyApps::open(const framework::AppHandle& app, const OpenMyAppParams& params) {
  auto dir = my_apps_data_dir(app);
  if (!dir) return fail(dir.error());
  MyAppRecord record;
  {
    // Covers the lookup and the start but ends before the backend calls, so opening a browser or
    // window does not hold up other changes to the document.
    std::lock_guard<std::mutex> document(document_lock(*dir));
    auto doc = load_document(*dir);
    if (!doc) return fail(doc.error());
    const MyAppRecord* found = find_record(*doc, params.app_id);
    if (found == nullptr) return fail(kAppMissing);
    record = *found;
    if (record.access_type == MyAppAccessType::local) {
      // Opening a stopped local app starts it; one already serving on its port keeps its server.
      if (auto r = start_local_app(app, record); !r) {
        if (auto s = set_status(record.id, MyAppServiceStatus::failed, failed_start_message(r.error())); !s) {
          return fail(s.error());
        }
        return fail(r.error());
      }
    }
  }
  const std::string address =
      record.access_type == MyAppAccessType::local ? local_url_of(record) : record.remote_url.value_or("");
  auto& backend = app.backend();
  if (params.target == MyAppOpenTarget::browser) {
    if (auto r = backend.open_with_default_app(address); !r) return fail("使用默认浏览器打开失败：" + r.error().text);
    return MyAppOperationResponse{true};
  }
  // Built from the id, so each app has one window and renaming the app does not open a second.
  const std::string label = "my-app-" + record.id;
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return fail("应用访问地址无效。");
  // An existing window is sent to the current address, which may have changed since it was opened,
  // then shown and focused. The script's result is ignored, while a failure to show or focus is
  // reported.
  if (backend.has_window(label)) {
    // The address goes into the page as a JSON string, never as script text of its own.
    (void)backend.evaluate_script(label, "window.location.replace(" + dump_json(Json(address)) + ");");
    if (auto r = backend.show_window(label); !r) return fail("显示应用窗口失败：" + r.error().text);
    if (auto r = backend.focus_window(label); !r) return fail("聚焦应用窗口失败：" + r.error().text);
    return MyAppOperationResponse{true};
  }
  framework::WindowConfig window;
  window.label = label;
  window.title = record.name;
  window.url = address;
  window.width = 1180;
  window.height = 760;
  if (auto r = backend.create_window(window); !r) return fail("打开 Tidewell 应用窗口失败：" + r.error().text);
  return MyAppOperationResponse{true};
}

}  // namespace tw::my_apps
