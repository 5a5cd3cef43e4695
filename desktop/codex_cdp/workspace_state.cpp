/*
 * Finds out whether Codex's global state file names a given workspace as the selected project, and
 * waits until it does. wait_for_selected_workspace polls read_selected_workspace_state, which
 * loads the file within a size limit, parses it through StateSax and hands the result to
 * selected_workspace_matches. The two kinds of negative answer must stay apart: false means not
 * yet and leads to another read, while an error ends the wait at once. Text that does not parse
 * counts as not yet, because Codex may be in the middle of writing it.
 */
#include "desktop/codex_cdp/detail/workspace_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/json.hpp"
#include "common/unique_fd.hpp"

namespace tw::codex_cdp {

namespace {

// Limits the containers open at once: the 257th nested one stops the parse. Each open level also
// stores its whole path, so depth costs more than one entry per level.
constexpr std::size_t kMaxDepth = 256;

// Builds the document like a DOM parser (a name given twice in one object: the later value
// counts) and remembers where names were repeated, because the state's own records refuse that.
class StateSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `path` names the object holding the repeat. A second `id` inside project p1 is recorded as
  // path `local-projects`, `p1` with key `id`.
  struct Duplicate {
    std::vector<std::string> path;
    std::string key;
  };

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    // Must come before the move below, which empties k. The set is needed because the Json object
    // itself overwrites an earlier value without a trace.
    if (!f.keys.insert(k).second) duplicates.push_back(Duplicate{f.path, k});
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;
  bool has_root = false;
  std::vector<Duplicate> duplicates;

 private:
  struct Frame {
    Json value;
    std::string pending_key;
    std::set<std::string> keys;
    std::vector<std::string> path;
  };

  // Has to run before the new frame is pushed, since it reads the parent from the top of the
  // stack. Array elements all share the step `[]`, without an index.
  std::vector<std::string> child_path() const {
    if (stack_.empty()) return {};
    auto p = stack_.back().path;
    p.push_back(stack_.back().value.is_object() ? stack_.back().pending_key : std::string("[]"));
    return p;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) return false;
    Frame f;
    f.path = child_path();
    f.value = std::move(container);
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Json done = std::move(stack_.back().value);
    // Popped first, so that put() attaches the finished container to its parent, or makes it the
    // root when nothing is left open.
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      has_root = true;
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.pending_key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

// An empty path means the top-level object. Only the listed members count, so repeats elsewhere in
// the file are tolerated.
bool repeated_member(const std::vector<StateSax::Duplicate>& dups, const std::vector<std::string>& path,
                     std::initializer_list<std::string_view> members) {
  for (const auto& d : dups) {
    if (d.path != path) continue;
    for (auto m : members) {
      if (d.key == m) return true;
    }
  }
  return false;
}

const Json* member_of_type(const Json& object, const char* name, Json::value_t type) {
  auto it = object.find(name);
  if (it == object.end() || it->type() != type) return nullptr;
  return &*it;
}

}  // namespace

Result<CodexWorkspaceGlobalState> parse_codex_workspace_global_state(std::string_view text) {
  StateSax sax;
  bool ok = false;
  try {
    // The final true is strict mode: text after the end of the document makes the parse fail.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !sax.has_root || !sax.root.is_object()) return fail("状态文件无效");
  if (repeated_member(sax.duplicates, {}, {"selected-project", "local-projects"})) return fail("状态文件无效");

  const Json& root = sax.root;
  const Json* selected = member_of_type(root, "selected-project", Json::value_t::object);
  const Json* projects = member_of_type(root, "local-projects", Json::value_t::object);
  if (selected == nullptr || projects == nullptr) return fail("状态文件无效");
  if (repeated_member(sax.duplicates, {"selected-project"}, {"type", "projectId"})) return fail("状态文件无效");
  const Json* type = member_of_type(*selected, "type", Json::value_t::string);
  const Json* project_id = member_of_type(*selected, "projectId", Json::value_t::string);
  if (type == nullptr || project_id == nullptr) return fail("状态文件无效");

  CodexWorkspaceGlobalState state;
  state.selected_project.type = type->get<std::string>();
  state.selected_project.project_id = project_id->get<std::string>();
  // Each project is checked, not just the selected one, so a single malformed record invalidates
  // the whole file.
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    if (!it->is_object()) return fail("状态文件无效");
    if (repeated_member(sax.duplicates, {"local-projects", it.key()}, {"id", "rootPaths"})) return fail("状态文件无效");
    const Json* id = member_of_type(*it, "id", Json::value_t::string);
    const Json* roots = member_of_type(*it, "rootPaths", Json::value_t::array);
    if (id == nullptr || roots == nullptr) return fail("状态文件无效");
    LocalProjectState project;
    project.id = id->get<std::string>();
    for (const auto& root_path : *roots) {
      if (!root_path.is_string()) return fail("状态文件无效");
      project.root_paths.push_back(root_path.get<std::string>());
    }
    // Stored under the member name, while project.id keeps the record's own claim;
    // selected_workspace_matches compares the two.
    state.local_projects[it.key()] = std::move(project);
  }
  return state;
}

CdpResult<bool> selected_workspace_matches(const CodexWorkspaceGlobalState& state,
                                           std::string_view workspace_path) {
  if (workspace_path.empty() || workspace_path.front() != '/') return cdp_fail(workspace_state_failure());
  if (state.local_projects.size() > kMaxLocalProjects) return cdp_fail(workspace_state_failure());
  if (state.selected_project.type != "local") return false;
  if (state.selected_project.project_id.empty() || state.local_projects.empty()) return false;
  auto it = state.local_projects.find(state.selected_project.project_id);
  if (it == state.local_projects.end()) return false;
  // A contradiction within the selected record is an error, unlike the cases above where a
  // different or missing selection is merely false.
  if (it->second.id != it->first || it->second.root_paths.size() > kMaxSelectedRootPaths) {
    return cdp_fail(workspace_state_failure());
  }
  // Roots are compared as plain strings, so `/work/app/` does not match `/work/app`. A workspace
  // listed twice gives 2 and therefore false.
  std::size_t matches = 0;
  for (const auto& root : it->second.root_paths) {
    if (root == workspace_path) ++matches;
  }
  return matches == 1;
}

CdpResult<bool> read_selected_workspace_state(const std::filesystem::path& state_file,
                                              std::string_view workspace_path) {
  struct stat link_info {};
  if (::lstat(state_file.c_str(), &link_info) != 0) {
    // A file that does not exist yet is a reason to read again later, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return cdp_fail(workspace_state_failure());
  }
  if (!S_ISREG(link_info.st_mode)) return cdp_fail(workspace_state_failure());

  // O_NOFOLLOW covers a link put in place after the lstat. The type and size are then taken again
  // from the descriptor, so they describe the file actually read.
  const UniqueFd held(::open(state_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) {
    if (errno == ENOENT) return false;
    return cdp_fail(workspace_state_failure());
  }
  const int fd = held.get();

  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kGlobalStateMaxBytes) {
    return cdp_fail(workspace_state_failure());
  }
  // Sized by what fstat saw and grown only when the file grew meanwhile, so a small file read 40
  // times in a wait does not cost 40 buffers of the limit.
  constexpr std::size_t kReadLimit = kGlobalStateMaxBytes + 1;
  std::string bytes;
  // The spare byte leaves room for the read that reports the end: 100 bytes get a buffer of 101,
  // and the second read returns 0 without any growth.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // Growth has to precede the read, because a read into zero bytes of space returns 0 and would
    // look like the end of the file.
    if (filled == bytes.size()) {
      if (bytes.size() == kReadLimit) break;
      bytes.resize(std::min(bytes.size() * 2, kReadLimit));
    }
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cdp_fail(workspace_state_failure());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The buffer may hold one byte more than the limit, which is how a file of exactly the limit is
  // told from one that grew past it.
  if (filled > kGlobalStateMaxBytes) return cdp_fail(workspace_state_failure());
  bytes.resize(filled);

  auto state = parse_codex_workspace_global_state(bytes);
  if (!state) return false;  // half-written by Codex, most likely: read again later
  return selected_workspace_matches(*state, workspace_path);
}

CdpStatus wait_for_selected_workspace(const CodexHomeSource& home, std::string_view workspace_path,
                                      const Clock& clock, WorkspaceWait wait) {
  auto dir = home.codex_home_dir();
  if (!dir) return cdp_fail(workspace_state_failure());
  const auto file = *dir / std::string(kCodexGlobalStateFileName);
  // Pauses fall only between reads, so 3 reads take 2 pauses. With a count of 0 nothing is read
  // and the wait fails.
  for (int attempt = 1; attempt <= wait.reads; ++attempt) {
    auto selected = read_selected_workspace_state(file, workspace_path);
    if (!selected) return cdp_fail(std::move(selected.error()));
    if (*selected) return {};
    if (attempt < wait.reads) clock.sleep_for(wait.pause);
  }
  return cdp_fail(workspace_state_failure());
}

}  // namespace tw::codex_cdp
