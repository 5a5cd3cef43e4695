/*
 * Stands in for the Codex desktop application in tests: a small HTTP backend serves the page and
 * leaves the records Codex would leave under its home folder, headless Chromium shows the page,
 * and a proxy poses as the application's DevTools port. The harness starts them in dependency
 * order: backend, proxy, Chromium, then the proxy learns Chromium's port. A prompt typed by a
 * DevTools client goes through the proxy to Chromium, from the page to the backend's /submit, and
 * ends as a session file, a thread row and a writer thread that appends the turn. Both servers run
 * on the same blocking thread-per-connection class, which ends blocked reads by shutting sockets
 * down, so destructors can join their threads.
 */
#include "tests/peers/codex_page/codex_page_peer.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <variant>
#include <sstream>
#include <thread>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"

#ifndef TIDEWELL_CODEX_PAGE_DIR
#error "TIDEWELL_CODEX_PAGE_DIR must name the folder of index.html"
#endif

namespace tw::testing::codex_page {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// Accepts loopback connections and hands each to `handler` on a thread of its own. Stopping shuts
// every socket down (which ends blocked reads) and joins every thread.
class ConnectionServer {
 public:
  // With port 0 the system picks a free port, which port() then reports. A port that is already
  // taken makes the acceptor throw, so no half-started server exists.
  explicit ConnectionServer(std::function<void(tcp::socket&)> handler, std::uint16_t port = 0)
      : handler_(std::move(handler)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    port_ = acceptor_.local_endpoint().port();
    // Started in the body, when every member below is already initialised, because the loop uses
    // the mutex, the set and the thread list at once.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ConnectionServer() {
    // Set before the shutdown, so that the accept call it wakes finds the flag and the loop ends
    // instead of accepting again.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Joined before the sockets are walked: after this no new connection can enter open_fds_ or
    // threads_.
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The mutex is released by now, since each connection thread takes it to remove its own
    // descriptor before it can finish.
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // For a second socket that a handler opens itself, such as the proxy's link to Chromium, so that
  // stopping ends reads on it as well.
  void track(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.insert(fd);
    // The destructor may have walked the set already. It raises the flag before it takes the
    // mutex, so a descriptor added after the walk is shut down here and its reader does not block
    // the join.
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  // To be called while the descriptor is still open; once closed, its number may belong to another
  // socket, which shutdown_open() would then hit.
  void untrack(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
  }
  // Ends every open connection (the threads serving them see the end and return).
  void shutdown_open() {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      // The io_context is never run; it only backs sockets that are used with blocking calls.
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      std::lock_guard lock(mutex_);
      // Read before the socket is moved into the thread, as the moved-from object no longer holds
      // it.
      int fd = socket.native_handle();
      open_fds_.insert(fd);
      threads_.emplace_back([this, s = std::move(socket), fd]() mutable {
        handler_(s);
        boost::system::error_code ignored;
        std::lock_guard l(mutex_);
        // Taken out of the set before the close and under the same lock, so that nobody shuts down
        // a number the system has already given to another connection.
        open_fds_.erase(fd);
        s.close(ignored);
      });
    }
  }

  std::function<void(tcp::socket&)> handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
};

// Answers one request and ends the connection; the handlers read a single request per socket.
// Write errors are dropped, because a client that has gone needs no answer.
void respond(tcp::socket& socket, unsigned status, const std::string& type, std::string body) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, "no-store");
  res.set(bhttp::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  bhttp::write(socket, res, ec);
  // Closing only the sending side lets the client read the whole body and then see the end.
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" in "ba" gives "baa" and resumes at 3. The searched text
  // must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

// ---- backend ----------------------------------------------------------------------------------

struct CodexPageBackend::Impl {
  fs::path home;
  std::string scenario;
  // Guards the projects, submissions, switch count, turn settings and writer list, which
  // connection threads and the test's thread both use.
  mutable std::mutex mutex;
  std::vector<Project> projects;
  std::vector<Submission> submissions;
  int switches = 0;
  std::unique_ptr<ConnectionServer> server;

  void handle(tcp::socket& socket) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, req, ec);
    if (ec) return;
    std::string target(req.target());
    // The query is cut off before the comparison, so "/index.html?scenario=x" is served as
    // "/index.html".
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    if (req.method() == bhttp::verb::get && target == "/index.html") {
      respond(socket, 200, "text/html; charset=utf-8", read_text_file(fs::path(TIDEWELL_CODEX_PAGE_DIR) / "index.html"));
    } else if (req.method() == bhttp::verb::get && target == "/config") {
      respond(socket, 200, "application/json", config().dump());
    } else if (req.method() == bhttp::verb::post && target == "/bridge") {
      // Parsing without exceptions turns bad JSON into a discarded value; select() and submit()
      // test is_object() and go on with empty fields.
      respond(socket, 200, "application/json", select(Json::parse(req.body(), nullptr, false), true).dump());
    } else if (req.method() == bhttp::verb::post && target == "/sidebar-select") {
      respond(socket, 200, "application/json", select(Json::parse(req.body(), nullptr, false), false).dump());
    } else if (req.method() == bhttp::verb::post && target == "/submit") {
      respond(socket, 200, "application/json", submit(Json::parse(req.body(), nullptr, false)).dump());
    } else {
      respond(socket, 404, "text/plain", "not found");
    }
  }

  Json config() {
    std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const auto& p : projects) list.push_back({{"id", p.id}, {"root", p.root}, {"label", p.label}});
    return {{"scenario", scenario}, {"projects", list}};
  }

  // What Codex records when its page makes a workspace the active one, through the host bridge
  // (counted as a switch) or by a project row of the sidebar.
  Json select(const Json& message, bool through_bridge) {
    // Held over the file write too, so that two selections cannot leave a state file older than
    // the last one recorded here.
    std::lock_guard lock(mutex);
    if (through_bridge) ++switches;
    std::string root = message.is_object() ? message.value("root", "") : "";
    const Project* selected = nullptr;
    for (const auto& p : projects) {
      if (p.root == root) selected = &p;
    }
    if (selected == nullptr) {
      // "/work/demo" has its last slash at 5, so the label is "demo". Without a slash, npos + 1
      // wraps to 0 and the whole root is the label.
      std::string label = root.substr(root.find_last_of('/') + 1);
      projects.push_back(Project{"project-" + std::to_string(projects.size() + 1), root, label});
      // Taken after push_back, which may move the vector's elements. The pointer holds for the
      // rest of the call because the lock keeps others from adding projects.
      selected = &projects.back();
    }
    // In this scenario the page is told that the selection worked while the state file stays as it
    // was.
    if (scenario != "state-not-written") {
      Json local = Json::object();
      for (const auto& p : projects) local[p.id] = {{"id", p.id}, {"rootPaths", Json::array({p.root})}};
      Json state = {{"selected-project", {{"type", "local"}, {"projectId", selected->id}}},
                    {"local-projects", local},
                    {"window-bounds", {{"width", 1200}}}};
      (void)files::write_atomic(home / ".codex-global-state.json", state.dump(2));
    }
    return {{"ok", true}, {"projectId", selected->id}};
  }

  // What Codex writes when a prompt is submitted: the new thread's session file (its meta and the
  // user message at once, the turn's records over the next seconds) and a thread row.
  Json submit(const Json& body) {
    // Everything up to the start of the writer happens under the lock, so a submission seen
    // through submissions() already has its session file, and its thread row if that could be
    // written.
    std::lock_guard lock(mutex);
    Submission s;
    s.thread_id = crypto::uuid_v4();
    s.workspace = body.is_object() ? body.value("workspace", "") : "";
    s.prompt = body.is_object() ? body.value("prompt", "") : "";
    s.attachments = body.is_object() ? body.value("attachments", Json::array()) : Json::array();
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string ts = time::iso_utc_millis(now);
    // sessions/YYYY/MM/DD/rollout-YYYY-MM-DDTHH-MM-SS-<id>.jsonl, as Codex names them.
    const fs::path dir = home / "sessions" / ts.substr(0, 4) / ts.substr(5, 2) / ts.substr(8, 2);
    fs::create_directories(dir);
    std::string stamp = ts.substr(0, 19);
    // Position 10 is the T, so only the time changes: 03:04:05 becomes 03-04-05, without colons in
    // the file name.
    std::replace(stamp.begin() + 10, stamp.end(), ':', '-');
    const fs::path path = dir / ("rollout-" + stamp + "-" + s.thread_id + ".jsonl");
    Json meta = {{"timestamp", ts},
                 {"type", "session_meta"},
                 {"payload",
                  {{"id", s.thread_id}, {"timestamp", ts}, {"cwd", s.workspace}, {"originator", "codex_desktop"},
                   {"cli_version", "0.50.0"}, {"model_provider", "openai"}, {"source", "vscode"}}}};
    Json user_item = {{"timestamp", ts},
                      {"type", "response_item"},
                      {"payload",
                       {{"type", "message"}, {"role", "user"},
                        {"content", Json::array({{{"type", "input_text"}, {"text", s.prompt}}})}}}};
    Json user = {{"timestamp", ts},
                 {"type", "event_msg"},
                 {"payload", {{"type", "user_message"}, {"message", s.prompt}, {"images", Json::array()}}}};
    // The turn opens before the user's message is recorded; the app-server counts a user message
    // outside any turn as a turn of its own.
    Json started = {{"timestamp", ts},
                    {"type", "event_msg"},
                    {"payload", {{"type", "task_started"}, {"turn_id", turn_id_of(s.thread_id)},
                                 {"model_context_window", 200000}}}};
    (void)files::write_atomic(path, meta.dump() + "\n" + started.dump() + "\n" + user_item.dump() + "\n" +
                                        user.dump() + "\n");
    insert_thread_row(s, path, ms);
    submissions.push_back(s);
    // An ending set for this exact prompt goes before the general one. Ending and step are copied
    // into the thread, so later setter calls change only later submissions.
    auto ending = endings_by_prompt.find(s.prompt);
    writers.emplace_back([this, path, thread_id = s.thread_id,
                          ending = ending != endings_by_prompt.end() ? ending->second : turn_ending, step = turn_step] {
      write_turn(path, thread_id, ending, step);
    });
    return {{"threadId", s.thread_id}};
  }

  // Derived from the thread id alone, so that submit() and write_turn() name the same turn without
  // passing the id along.
  static std::string turn_id_of(const std::string& thread_id) { return "turn-" + thread_id.substr(0, 8); }

  // The thread's row in the state database, in whichever form the table there has: the full form
  // of the app-server's own migrations (its required members filled as Codex fills them), or the
  // few columns of a table that a test made by hand. Without a table, the small form is made.
  void insert_thread_row(const Submission& s, const fs::path& rollout, std::int64_t ms) {
    // A failure of the database must not fail the submission, so every exception ends here.
    try {
      SQLite::Database db((home / "state_5.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      // Another process may have the same database open; a lock held by it is waited for up to
      // five seconds.
      db.setBusyTimeout(5000);
      db.exec("CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, cwd TEXT, created_at_ms INTEGER, "
              "created_at INTEGER, archived INTEGER DEFAULT 0)");
      // The columns decide which of the values below are used, so one insert fits both table
      // forms.
      std::set<std::string> columns;
      SQLite::Statement info(db, "PRAGMA table_info(threads)");
      while (info.executeStep()) columns.insert(info.getColumn(1).getString());
      const std::int64_t seconds = ms / 1000;
      // Every value that either form may take, in one order for both loops below. Times come in
      // seconds and in milliseconds because the columns differ in unit: 1500 ms is stored as 1 and
      // as 1500.
      const std::vector<std::pair<std::string, std::variant<std::string, std::int64_t>>> values = {
          {"id", s.thread_id}, {"rollout_path", rollout.string()}, {"created_at", seconds}, {"updated_at", seconds},
          {"source", std::string("vscode")}, {"model_provider", std::string("openai")}, {"cwd", s.workspace},
          {"title", s.prompt}, {"sandbox_policy", std::string(R"({"type":"workspace-write"})")},
          {"approval_mode", std::string("on-request")}, {"has_user_event", std::int64_t{1}},
          {"cli_version", std::string("0.50.0")}, {"first_user_message", s.prompt}, {"created_at_ms", ms},
          {"updated_at_ms", ms}, {"preview", s.prompt}, {"recency_at", seconds}, {"recency_at_ms", ms},
          {"originator", std::string("codex_desktop")}};
      std::string names;
      std::string marks;
      for (const auto& [name, value] : values) {
        // The same test as in the binding loop; if they differed, values would land in the wrong
        // columns. For the small table the names become "id, created_at, cwd, created_at_ms" with
        // four marks, and archived takes its default.
        if (!columns.contains(name)) continue;
        names += (names.empty() ? "" : ", ") + name;
        marks += marks.empty() ? "?" : ", ?";
      }
      SQLite::Statement insert(db, "INSERT INTO threads (" + names + ") VALUES (" + marks + ")");
      // SQLite numbers its parameters from 1.
      int at = 1;
      for (const auto& [name, value] : values) {
        if (!columns.contains(name)) continue;
        std::visit([&](const auto& v) { insert.bind(at++, v); }, value);
      }
      insert.exec();
    } catch (const std::exception&) {
      // A thread without its row is still found through its session file.
    }
  }

  // The turn Codex runs for the prompt, a record every few hundred milliseconds, ending the way
  // `ending` says: "turn-failed", "turn-interrupted", "turn-aborted" (stopped before any answer),
  // "turn-endless" (never ends), else completed.
  void write_turn(const fs::path& path, const std::string& thread_id, const std::string& ending,
                  std::chrono::milliseconds step) {
    // Runs without the mutex: it uses its own copies and the atomic stop flag, so other prompts
    // can be submitted while a turn is still being written.
    const std::string turn_id = turn_id_of(thread_id);
    const std::string final_text = "已完成：" + thread_id.substr(0, 8);
    auto append = [&](const std::string& type, const Json& payload) {
      if (stopping.load()) return false;
      // Waits in slices of 50 ms to notice a stop early; a step of 300 ms is six slices. A step
      // that is no multiple is rounded up, and zero does not wait at all.
      for (auto slept = std::chrono::milliseconds(0); slept < step && !stopping.load(); slept += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (stopping.load()) return false;
      Json line = {{"timestamp", time::iso_utc_millis(std::chrono::system_clock::now())}, {"type", type},
                   {"payload", payload}};
      // Opened for each record and closed on return, which flushes the line, so a reader sees it
      // before the next wait begins.
      std::ofstream out(path, std::ios::app | std::ios::binary);
      out << line.dump() + "\n";
      return true;
    };
    if (!append("event_msg", {{"type", "agent_reasoning"}, {"text", "Looking at the workspace."}})) return;
    // The turn is left open: readers find its start and one reasoning record but no closing
    // record.
    if (ending == "turn-endless") return;
    if (ending == "turn-aborted") {
      append("event_msg", {{"type", "turn_aborted"}, {"turn_id", turn_id}, {"reason", "interrupted"}});
      return;
    }
    if (!append("response_item", {{"type", "message"}, {"role", "assistant"},
                                  {"content", Json::array({{{"type", "output_text"}, {"text", final_text}}})}})) {
      return;
    }
    if (!append("event_msg", {{"type", "agent_message"}, {"message", final_text}, {"phase", "final_answer"}})) return;
    if (ending == "turn-interrupted") {
      append("event_msg", {{"type", "turn_aborted"}, {"turn_id", turn_id}, {"reason", "interrupted"}});
    } else if (ending == "turn-failed") {
      // A failed turn still closes with task_complete. What marks it is the error before it and
      // the null last message, though the answer text was already written.
      if (!append("event_msg", {{"type", "error"}, {"message", "stream disconnected before completion"}})) return;
      append("event_msg", {{"type", "task_complete"}, {"turn_id", turn_id}, {"last_agent_message", nullptr}});
    } else {
      append("event_msg", {{"type", "task_complete"}, {"turn_id", turn_id}, {"last_agent_message", final_text}});
    }
  }

  std::string turn_ending;  // the scenario's, until a test sets another
  // Keyed by the full prompt text; an entry stays in force for every later submission of the same
  // prompt.
  std::map<std::string, std::string> endings_by_prompt;
  std::chrono::milliseconds turn_step{300};
  // Turn writers still at work when the backend goes; they stop at their next record.
  std::atomic<bool> stopping{false};
  // Grows in submit() under the mutex; the backend's destructor joins them once no request can add
  // another.
  std::vector<std::thread> writers;
};

// The server comes last because requests may arrive as soon as it exists, and they read the fields
// set before it. Its handler holds this object's address, so the object must stay where it was
// built.
CodexPageBackend::CodexPageBackend(fs::path codex_home, std::string scenario, std::vector<Project> projects)
    : impl_(std::make_unique<Impl>()) {
  impl_->home = std::move(codex_home);
  impl_->scenario = std::move(scenario);
  impl_->turn_ending = impl_->scenario;
  impl_->projects = std::move(projects);
  fs::create_directories(impl_->home);
  impl_->server = std::make_unique<ConnectionServer>([this](tcp::socket& s) { impl_->handle(s); });
}
CodexPageBackend::~CodexPageBackend() {
  // The server goes first: its destructor joins the connection threads, so no submit() can add a
  // writer while the list is joined below. The flag then cuts the remaining turns short.
  impl_->server.reset();
  impl_->stopping = true;
  for (auto& w : impl_->writers) w.join();
}
std::uint16_t CodexPageBackend::port() const { return impl_->server->port(); }
std::string CodexPageBackend::page_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/index.html?scenario=" + impl_->scenario;
}
// Returns a copy, so the caller can look through it while new prompts arrive.
std::vector<Submission> CodexPageBackend::submissions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->submissions;
}
// Counts submissions whose text is exactly the prompt, so 2 means the same prompt was sent twice.
int CodexPageBackend::enter_count(const std::string& prompt) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->submissions.begin(), impl_->submissions.end(),
                                        [&](const Submission& s) { return s.prompt == prompt; }));
}
void CodexPageBackend::set_turn_ending(std::string ending) {
  std::lock_guard lock(impl_->mutex);
  impl_->turn_ending = std::move(ending);
}
void CodexPageBackend::set_turn_ending_for(const std::string& prompt, std::string ending) {
  std::lock_guard lock(impl_->mutex);
  impl_->endings_by_prompt[prompt] = std::move(ending);
}
void CodexPageBackend::set_turn_step(std::chrono::milliseconds step) {
  std::lock_guard lock(impl_->mutex);
  impl_->turn_step = step;
}
int CodexPageBackend::workspace_switches() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->switches;
}

// ---- Codex's state database ------------------------------------------------------------------

Status create_codex_state_database(const fs::path& codex_home, const std::string& app_server_program) {
  fs::create_directories(codex_home);
  process::SpawnOptions options;
  options.program = app_server_program;
  options.args = {"app-server", "--stdio"};
  options.env_set = {{"CODEX_HOME", codex_home.string()}, {"TMPDIR", fs::temp_directory_path().string()}};
  options.in = process::Stdio::pipe;
  options.out = process::Stdio::null;
  options.err = process::Stdio::null;
  // Standard input is a pipe that stays open during the polling, and closing it later is the
  // request to end.
  auto child = process::spawn(options);
  if (!child) return fail("starting the app-server failed: " + child.error().text);
  const std::string hello =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"page-double","version":"1"}}})"
      "\n";
  (void)::write(child->stdin_fd(), hello.data(), hello.size());
  // The server migrates the database while it starts; the last migration is in once the table
  // of migrations stops growing for a moment.
  const fs::path db_path = codex_home / "state_5.sqlite";
  long last = -1;
  int steady = 0;
  // Success takes one reading and five equal ones after it, at 50 ms each, so a quarter of a
  // second without a new migration. With 600 rounds the pauses add up to 30 seconds at most.
  for (int i = 0; i < 600 && steady < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long count = -1;
    try {
      // Opened anew and read-only in each round, so that polling never creates the file itself. An
      // absent file or table throws, and the count stays -1.
      SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
      db.setBusyTimeout(1000);
      SQLite::Statement q(db, "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1");
      if (q.executeStep()) count = q.getColumn(0).getInt64();
    } catch (const std::exception&) {
    }
    // The test for a positive count keeps repeated failures from passing as steady, since -1
    // equals the -1 before it.
    steady = (count > 0 && count == last) ? steady + 1 : 0;
    last = count;
  }
  child->close_stdin();
  // The child is ended before the result is judged, so that it does not outlive the call on
  // failure either.
  if (!child->wait_for(std::chrono::milliseconds(10000))) child->terminate(std::chrono::milliseconds(1000));
  if (steady < 5) return fail("the app-server did not create " + db_path.string());
  return {};
}

// ---- Chromium ---------------------------------------------------------------------------------

bool chromium_available() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// Reports no error by itself: on any failure the port stays 0, which the harness checks. The
// allowed origin must carry the port that clients connect to, because the proxy passes their
// Origin header on unchanged.
ChromiumPeer::ChromiumPeer(const std::string& url, std::uint16_t allowed_origin_port) {
  // Chromium's helpers stay in its process group; being their subreaper lets us reap them too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string tmpl = (fs::temp_directory_path() / "tidewell-chromium-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  // Set only once the folder exists, as the destructor deletes whatever is named here.
  profile_ = tmpl;
  process::SpawnOptions options;
  options.program = "/usr/bin/chromium";
  // Debugging port 0 lets Chromium choose a free one, so that parallel runs do not collide.
  options.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + profile_.string(), "--remote-debugging-port=0",
                  "--remote-allow-origins=http://127.0.0.1:" + std::to_string(allowed_origin_port), url};
  options.out = process::Stdio::null;
  options.err = process::Stdio::null;
  // The child's pid becomes the id of the group, by which the destructor reaches the helpers.
  options.new_process_group = true;
  auto child = process::spawn(options);
  if (!child) return;
  child_ = std::move(*child);
  // Chromium names its port in this file once it listens.
  for (int i = 0; i < 300 && port_ == 0; ++i) {
    std::ifstream in(profile_ / "DevToolsActivePort");
    unsigned port = 0;
    if (in >> port) port_ = static_cast<std::uint16_t>(port);
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ChromiumPeer::~ChromiumPeer() {
  if (child_.pid() > 0) {
    // Taken before terminate(), since the group is still signalled and reaped after the main
    // process has ended.
    pid_t group = child_.pid();
    child_.terminate(std::chrono::milliseconds(3000));
    ::kill(-group, SIGKILL);
    // Reaps the helpers that passed to this process as their subreaper. A reaped one is followed
    // by the next at once; only when none has ended yet is there a pause, for about two seconds in
    // all.
    for (int i = 0; i < 100; ++i) {
      pid_t r = ::waitpid(-group, nullptr, WNOHANG);
      if (r < 0) break;  // none left in the group
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ec;
  // Removed after the processes are gone, which could otherwise still write into the folder.
  // Errors are ignored.
  if (!profile_.empty()) fs::remove_all(profile_, ec);
}

// Asks Chromium directly, not through the proxy, and wants the exact title of an entry of type
// "page". The limit is checked between requests, so the call may run over it by one request and
// one pause.
bool ChromiumPeer::wait_for_title(const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    http::Request req;
    req.host = "127.0.0.1";
    req.port = port_;
    req.target = "/json/list";
    auto res = http::fetch(req, http::Options{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
    if (res && res->status == 200) {
      auto list = Json::parse(res->body, nullptr, false);
      if (list.is_array()) {
        for (const auto& e : list) {
          if (e.is_object() && e.value("type", "") == "page" && e.value("title", "") == title) return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// ---- DevTools front proxy ---------------------------------------------------------------------

struct DevtoolsFrontProxy::Impl {
  std::uint16_t backend_port = 0;
  // Atomic like the switches below, because the owner sets them while connection threads read
  // them. It is 0 until Chromium has chosen its port.
  std::atomic<std::uint16_t> chromium_port{0};
  std::atomic<bool> drop_after_enter{false};
  std::atomic<long> enter_hold_ms{0};
  std::atomic<int> enters{0};
  std::mutex drop_mutex;
  std::string drop_after_method;  // one-shot; empty: none
  // reset() empties this pointer before the server's destructor runs, so connection threads that
  // are still ending reach the server through the raw pointer below.
  std::unique_ptr<ConnectionServer> owner;
  ConnectionServer* server = nullptr;  // stays valid while `owner` joins its threads

  std::uint16_t own_port() const { return server->port(); }

  std::string rewrite_addresses(std::string text) const {
    return replace_all(std::move(text), "127.0.0.1:" + std::to_string(chromium_port.load()),
                       "127.0.0.1:" + std::to_string(own_port()));
  }

  void handle(tcp::socket& socket) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, req, ec);
    if (ec) return;
    if (beast::websocket::is_upgrade(req)) {
      relay(socket, req);
      return;
    }
    std::string target(req.target());
    // Other DevTools HTTP commands are refused here and never reach Chromium.
    if (target != "/json/list" && target != "/json/version" && target != "/json") {
      respond(socket, 404, "text/plain", "not found");
      return;
    }
    http::Request up;
    up.host = "127.0.0.1";
    up.port = chromium_port.load();
    up.target = target;
    auto res = http::fetch(up, http::Options{std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)});
    if (!res) return;  // the connection just closes, as a dead service would
    auto json = Json::parse(res->body, nullptr, false);
    // An answer that is not JSON is passed on with its status, as there are no addresses to
    // rewrite in it.
    if (json.is_discarded()) {
      respond(socket, res->status, "application/json", res->body);
      return;
    }
    const std::string page_prefix = "http://127.0.0.1:" + std::to_string(backend_port) + "/index.html";
    auto rewrite_entry = [&](Json& e) {
      if (!e.is_object()) return;
      for (const char* key : {"webSocketDebuggerUrl", "devtoolsFrontendUrl"}) {
        if (e.contains(key) && e[key].is_string()) e[key] = rewrite_addresses(e[key].get<std::string>());
      }
      if (e.contains("url") && e["url"].is_string()) {
        std::string url = e["url"].get<std::string>();
        if (url.starts_with(page_prefix)) e["url"] = "app://-/index.html" + url.substr(page_prefix.size());
      }
    };
    // The lists are arrays of targets, while /json/version is a single object with a debugger
    // address of its own.
    if (json.is_array()) {
      for (auto& e : json) rewrite_entry(e);
    } else {
      rewrite_entry(json);
    }
    respond(socket, res->status, "application/json; charset=UTF-8", json.dump(3));
  }

  // Holds an Enter press for the set while; false when the client's side closes meanwhile.
  bool held_enter_survives(int client_fd) const {
    const auto hold = std::chrono::milliseconds(enter_hold_ms.load());
    const auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
      // POLLRDHUP reports the client's close without reading, so frames it sent meanwhile stay in
      // the socket for the relay loop. Without a hold time the loop is skipped and the press goes
      // on at once.
      pollfd p{client_fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    }
    return true;
  }

  // Only the key going down counts, so the matching key-up does not make a second press. Frames
  // that are not JSON, such as pings, give false.
  static bool is_enter_press(const std::string& payload) {
    auto j = Json::parse(payload, nullptr, false);
    if (!j.is_object() || j.value("method", "") != "Input.dispatchKeyEvent") return false;
    const Json& p = j.contains("params") ? j["params"] : Json();
    return p.is_object() && p.value("type", "") == "rawKeyDown" && p.value("key", "") == "Enter";
  }

  // Whether this command is the one to drop the connection after (and disarm if so).
  bool take_drop_for(const std::string& payload) {
    // Test and disarm are one step under the lock, so that with several connections open only one
    // of them is dropped.
    std::lock_guard lock(drop_mutex);
    if (drop_after_method.empty()) return false;
    auto j = Json::parse(payload, nullptr, false);
    if (!j.is_object() || j.value("method", "") != drop_after_method) return false;
    drop_after_method.clear();
    return true;
  }

  // The handshake is passed on as it came (Origin included) and the bytes after it are relayed
  // unchanged both ways; the client's frames are only looked at.
  void relay(tcp::socket& client, bhttp::request<bhttp::string_body>& req) {
    asio::io_context ioc;
    tcp::socket upstream(ioc);
    boost::system::error_code ec;
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), chromium_port.load()), ec);
    if (ec) return;
    // The connection server knows only the client's socket; with this one tracked too, stopping or
    // dropping connections also ends the read on Chromium's side.
    server->track(upstream.native_handle());
    bhttp::write(upstream, req, ec);
    if (ec) {
      server->untrack(upstream.native_handle());
      return;
    }
    const int client_fd = client.native_handle();
    const int upstream_fd = upstream.native_handle();
    // Shuts down but does not close, so the other thread's blocked read returns while both
    // descriptor numbers stay valid until the threads have met.
    auto close_both = [client_fd, upstream_fd] {
      ::shutdown(client_fd, SHUT_RDWR);
      ::shutdown(upstream_fd, SHUT_RDWR);
    };
    // Once a command is to be dropped after, nothing more reaches the client: not even its answer.
    std::atomic<bool> muted{false};
    std::thread down([client_fd, upstream_fd, close_both, &muted] {
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(upstream_fd, chunk, sizeof chunk);
        if (n <= 0) break;
        // Keeps reading while muted, so that Chromium does not stall on a full socket while it
        // carries out the command.
        if (muted.load()) continue;
        // A send may take only part of the chunk; the rest follows from the offset.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(client_fd, chunk + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            close_both();
            return;
          }
          off += w;
        }
      }
      close_both();
    });
    std::string pending;
    char chunk[65536];
    bool dropped = false;
    while (!dropped) {
      ssize_t n = ::read(client_fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      // Whole frames only, so an Enter press is seen before anything after it is relayed.
      for (;;) {
        if (pending.size() < 2) break;
        auto b1 = static_cast<unsigned char>(pending[1]);
        std::size_t header = 2;
        // Up to 125 the seven bits are the length itself; 126 and 127 announce 2 or 8 further
        // bytes, highest first. Bytes 0x01 0x2C after a 126 give 300, so a masked frame is 4 + 4 +
        // 300 = 308 bytes.
        std::uint64_t length = b1 & 0x7f;
        if (length == 126) {
          if (pending.size() < 4) break;
          length = (static_cast<unsigned char>(pending[2]) << 8) | static_cast<unsigned char>(pending[3]);
          header = 4;
        } else if (length == 127) {
          if (pending.size() < 10) break;
          length = 0;
          for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(pending[2 + i]);
          header = 10;
        }
        bool masked = (b1 & 0x80) != 0;
        std::size_t total = header + (masked ? 4 : 0) + length;
        // An incomplete frame stays in pending until the next read brings more of it.
        if (pending.size() < total) break;
        // A copy is unmasked for inspection; pending keeps the original bytes, which are what is
        // sent on.
        std::string payload = pending.substr(header + (masked ? 4 : 0), length);
        if (masked) {
          for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ pending[header + (i % 4)]);
        }
        const bool drop_after_this = take_drop_for(payload);
        // Set before the command is forwarded, as the answer could otherwise arrive and pass
        // through the other thread first.
        if (drop_after_this) muted = true;
        if (is_enter_press(payload) && !held_enter_survives(client_fd)) {
          dropped = true;  // the client went while the key was held: it never reaches the page
          break;
        }
        // The socket blocks, so a short count means the connection broke; the relay then ends
        // instead of sending half a frame more.
        if (::send(upstream_fd, pending.data(), total, MSG_NOSIGNAL) != static_cast<ssize_t>(total)) {
          dropped = true;
          break;
        }
        pending.erase(0, total);
        if (drop_after_this) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // Chromium carries it out
          dropped = true;
          break;
        }
        if (is_enter_press(payload)) {
          // Counted after the send, so presses given up during the hold are not included.
          ++enters;
          if (drop_after_enter.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            dropped = true;
            break;
          }
        }
      }
    }
    close_both();
    // The thread refers to the local muted flag, so it must end before this function does; the
    // shutdown just before wakes it. The descriptor leaves the set while the socket still owns it.
    down.join();
    server->untrack(upstream_fd);
  }
};

// Listen port 0 takes any free port. If the given one is taken the constructor throws, which a
// caller can catch to report it.
DevtoolsFrontProxy::DevtoolsFrontProxy(std::uint16_t backend_port, std::uint16_t listen_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  impl_->owner = std::make_unique<ConnectionServer>([this](tcp::socket& s) { impl_->handle(s); }, listen_port);
  impl_->server = impl_->owner.get();
}
// Stops the server and joins its threads while the rest of the state, which their handlers use,
// still exists.
DevtoolsFrontProxy::~DevtoolsFrontProxy() { impl_->owner.reset(); }
std::uint16_t DevtoolsFrontProxy::port() const { return impl_->own_port(); }
void DevtoolsFrontProxy::set_chromium_port(std::uint16_t port) { impl_->chromium_port = port; }
void DevtoolsFrontProxy::drop_after_enter(bool on) { impl_->drop_after_enter = on; }
void DevtoolsFrontProxy::hold_enter(std::chrono::milliseconds hold) { impl_->enter_hold_ms = static_cast<long>(hold.count()); }
void DevtoolsFrontProxy::drop_after_method(std::string method) {
  std::lock_guard lock(impl_->drop_mutex);
  impl_->drop_after_method = std::move(method);
}
// Ends the connections open now on both sides; the listener goes on, so a client can connect
// again.
void DevtoolsFrontProxy::drop_connections() { impl_->server->shutdown_open(); }
int DevtoolsFrontProxy::relayed_enter_presses() const { return impl_->enters.load(); }

CodexPageHarness::CodexPageHarness(fs::path codex_home, std::string scenario, std::vector<Project> projects,
                                   HarnessOptions options)
    : backend(std::move(codex_home), std::move(scenario), std::move(projects)) {
  // Comes before Chromium, whose command line must already name the port allowed as origin.
  // Without a proxy that port is taken from the options.
  if (options.front_proxy) proxy_ = std::make_unique<DevtoolsFrontProxy>(backend.port(), options.proxy_port);
  chromium_ = std::make_unique<ChromiumPeer>(backend.page_url(), proxy_ ? proxy_->port() : options.proxy_port);
  // Chromium did not start or named no port in time; ready_ is then left as it was.
  if (chromium_->devtools_port() == 0) return;
  // Only now is Chromium's port known; until this call the proxy has nowhere to forward to.
  if (proxy_) proxy_->set_chromium_port(chromium_->devtools_port());
  ready_ = chromium_->wait_for_title("Codex", std::chrono::seconds(60));
}

}  // namespace tw::testing::codex_page
