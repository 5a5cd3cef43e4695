/*
 * Locates, lists, opens and reads session files, with limits on how much each step may take in.
 * One walk searches the sessions tree for a single thread's file, the other gathers the newest
 * files for a listing; both use an explicit stack and do not descend into symbolic links. An
 * opened file is checked by path and again by handle before its descriptor is given out.
 * BoundedReader then cuts a descriptor into lines, reading in place or taking pieces from a
 * ReadAhead thread, and the frame functions turn its line states into results.
 */
#include "desktop/codex_reader/detail/session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "common/process.hpp"
#include "common/text.hpp"
#include "desktop/codex_reader/detail/codex_home.hpp"

namespace tw::codex {

namespace {

// max - b cannot wrap, so the overflow is seen before the addition: with a = max - 1 and b = 2, a
// is greater than max - 2 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// Folder reading through the C library, so that every entry failure and every type lookup can be
// told apart the way the messages need.
class Dir {
 public:
  // errno is taken straight after opendir, before another call can change it. error_ reads dir_,
  // so dir_ has to stay declared first.
  explicit Dir(const fs::path& path) : dir_(::opendir(path.c_str())), error_(dir_ == nullptr ? errno : 0) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  // A copy would close the same stream twice.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }
  // Borrowed from the stream and closed with it; ask for it only when ok() holds.
  int fd() const { return ::dirfd(dir_); }
  // Next entry other than "." and ".."; nullptr at the end (error() then says whether it failed).
  struct dirent* next() {
    for (;;) {
      // readdir returns null both at the end and on failure. Clearing errno first is what lets
      // error_ tell the two apart: 0 means the folder was read to its end.
      errno = 0;
      struct dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        error_ = errno;
        return nullptr;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      return e;
    }
  }

 private:
  DIR* dir_;
  int error_;
};

enum class EntryType { directory, symlink, regular, other };

// The entry's own type (links not followed); -errno when it cannot be read.
int entry_type(const Dir& dir, const struct dirent* e, EntryType* type, struct stat* st_out = nullptr) {
  // The type that comes with the entry saves a stat call. The file is looked up only when the file
  // system reports DT_UNKNOWN or the caller wants the stat data too.
  unsigned char t = e->d_type;
  struct stat st {};
  if (t == DT_UNKNOWN || st_out != nullptr) {
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (st_out != nullptr) *st_out = st;
    // The mode is mapped back to the d_type values so that one conversion below serves both
    // routes. DT_FIFO merely stands for the rest here and ends up as other.
    if (S_ISDIR(st.st_mode)) t = DT_DIR;
    else if (S_ISLNK(st.st_mode)) t = DT_LNK;
    else if (S_ISREG(st.st_mode)) t = DT_REG;
    else t = DT_FIFO;
  }
  *type = t == DT_DIR ? EntryType::directory
        : t == DT_LNK ? EntryType::symlink
        : t == DT_REG ? EntryType::regular
                      : EntryType::other;
  return 0;
}

// Compares times only. Entries of equal time keep the order in which the walk found them, because
// the callers use stable_sort.
bool newer_first(const CodexSessionFileEntry& a, const CodexSessionFileEntry& b) {
  return a.modified_ms > b.modified_ms;
}

Error path_type_invalid_error() { return coded_error("CODEX_SESSION_FILE_INVALID", "Codex 会话路径不是普通文件"); }

}  // namespace

std::string platform_text(int err) {
  return std::string(text::take_chars(process::errno_text(err), 500));
}

// Times before the epoch become 0 and times too large for the result become the maximum, so
// ordering by time still works at the extremes. The division test guards the multiplication,
// saturating_add the last step. For example, 12 s and 345678901 ns give 12000 + 345 = 12345.
std::uint64_t epoch_millis_of(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  const auto s = static_cast<std::uint64_t>(seconds);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (s > max / 1000) return max;
  return saturating_add(s * 1000, static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)) / 1'000'000);
}

Error session_file_too_large_error() {
  return coded_error("CODEX_SESSION_FILE_TOO_LARGE",
                     "Codex 会话文件超过 " + std::to_string(kSessionFileSizeLimit) + " 字节，已拒绝加载");
}

Error session_frame_too_large_error() {
  return coded_error("CODEX_SESSION_FRAME_TOO_LARGE",
                     "Codex 会话单条事件超过 " + std::to_string(kSessionFrameLimit) + " 字节，已拒绝加载");
}

Error session_frame_read_failed_error() {
  return coded_error("CODEX_SESSION_FRAME_READ_FAILED", "读取 Codex 会话事件失败");
}

// ---- BoundedReader ----

// Reads the descriptor piece by piece on a thread of its own, a few pieces ahead of the reader that
// takes them; stops and is joined when dropped.
class ReadAhead {
 public:
  ReadAhead(int fd, std::uint64_t limit, std::size_t piece) : fd_(fd), limit_(limit), piece_(piece) {
    // Started in the body, once the mutex, the condition and the queues exist, since run() uses
    // them at once.
    thread_ = std::thread([this] { run(); });
  }
  // The flag is set under the lock, which is released before the join because run() needs it to
  // see the flag. A read already under way has to return first, so this can wait. The descriptor
  // must stay open until the join is done.
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Swaps the next piece into `buffer` (whose old bytes are done with): its length, 0 at the end,
  // or -errno.
  long next(std::vector<char>& buffer, std::size_t& length) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    // Pieces fetched before the end or a failure are handed out first; the outcome is reported
    // once the queue is empty, and again on each later call.
    if (ready_.empty()) return outcome_;
    auto [bytes, n] = std::move(ready_.front());
    ready_.pop_front();
    // The reader's old buffer goes back to the thread, so a few buffers circulate instead of one
    // being allocated for each piece.
    spare_.push_back(std::move(buffer));
    buffer = std::move(bytes);
    length = n;
    changed_.notify_all();
    return static_cast<long>(n);
  }

 private:
  static constexpr std::size_t kPiecesAhead = 3;

  void run() {
    std::uint64_t fetched = 0;
    for (;;) {
      std::vector<char> buffer;
      {
        std::unique_lock lock(mutex_);
        // Holds the thread back while the queue is full, which bounds the memory used: three
        // waiting pieces plus the one being filled.
        changed_.wait(lock, [&] { return stop_ || ready_.size() < kPiecesAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          buffer = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      // A recycled buffer already has this size; a new one gets its storage here. The read below
      // runs without the lock, so the reader can take waiting pieces while the disk is slow.
      buffer.resize(piece_);
      long outcome = 0;
      std::size_t n = 0;
      // At the limit nothing is read and n stays 0, so the reader sees an ordinary end.
      if (fetched < limit_) {
        const std::uint64_t want = std::min<std::uint64_t>(piece_, limit_ - fetched);
        for (;;) {
          const ssize_t r = ::read(fd_, buffer.data(), static_cast<std::size_t>(want));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) outcome = -static_cast<long>(errno);
          else n = static_cast<std::size_t>(r);
          break;
        }
      }
      std::lock_guard lock(mutex_);
      // Covers the end of the file, the limit and a failed read; outcome is 0 for the first two
      // and -errno for the last.
      if (n == 0) {
        outcome_ = outcome;
        finished_ = true;
        changed_.notify_all();
        return;
      }
      fetched += n;
      // The length travels with the buffer because a short read leaves the buffer at full size
      // with stale bytes behind the data.
      ready_.emplace_back(std::move(buffer), n);
      changed_.notify_all();
    }
  }

  const int fd_;
  const std::uint64_t limit_;
  const std::size_t piece_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // This and the fields down to stop_ are shared by both threads and touched under mutex_.
  std::deque<std::pair<std::vector<char>, std::size_t>> ready_;
  std::vector<std::vector<char>> spare_;
  long outcome_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A buffer of at least one byte is needed, since a read of zero bytes would look like the end of
// the file. The descriptor is borrowed and not closed here. With read_ahead the thread moves the
// file offset, so nothing else should read from the descriptor meanwhile.
BoundedReader::BoundedReader(int fd, std::uint64_t limit, std::size_t buffer_size, bool read_ahead)
    : fd_(fd), limit_(limit), buf_(std::max<std::size_t>(buffer_size, 1)) {
  if (!read_ahead) return;
  try {
    // The piece size equals the buffer size because next() swaps the two.
    ahead_ = std::make_unique<ReadAhead>(fd, limit, buf_.size());
  } catch (const std::exception&) {
    // No thread to be had: the reader reads in place, which hands out the same bytes.
  }
}

// Reads with pread from the given offset and leaves the descriptor's own position alone. The limit
// counts bytes from that offset, not from the start of the file.
BoundedReader::BoundedReader(int fd, ReadFrom from, std::uint64_t limit, std::size_t buffer_size)
    : fd_(fd), limit_(limit), buf_(std::max<std::size_t>(buffer_size, 1)), from_(from.offset) {}

// Defaulted here, where ReadAhead is a complete type, as unique_ptr needs for deleting it.
// Destroying it joins the thread.
BoundedReader::~BoundedReader() = default;

// Replaces the whole buffer, so call it only when pos_ has reached end_. Returns the number of
// bytes now available, 0 at the end or the limit, or -errno.
long BoundedReader::fill() {
  pos_ = end_ = 0;
  if (ahead_) {
    std::size_t n = 0;
    const long r = ahead_->next(buf_, n);
    if (r <= 0) return r;
    end_ = n;
    fetched_ += n;
    return r;
  }
  if (fetched_ >= limit_) return 0;
  // Keeps the last read within the limit: with a limit of 10 and a buffer of 8, full reads fetch
  // 8, then 2, then nothing.
  const std::uint64_t want = std::min<std::uint64_t>(buf_.size(), limit_ - fetched_);
  for (;;) {
    const ssize_t n = from_ ? ::pread(fd_, buf_.data(), static_cast<std::size_t>(want), static_cast<off_t>(*from_ + fetched_))
                            : ::read(fd_, buf_.data(), static_cast<std::size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -static_cast<long>(errno);
    end_ = static_cast<std::size_t>(n);
    fetched_ += static_cast<std::uint64_t>(n);
    return static_cast<long>(n);
  }
}

// Gives the next line without its line ending. The bytes point into the reader's buffer or into
// scratch, so they hold only until the next read or a change to scratch. max_read caps what is
// consumed in search of the newline, limit what is accepted as content.
BoundedReader::Line BoundedReader::read_line(std::size_t limit, std::size_t max_read, std::string& scratch) {
  Line out;
  scratch.clear();
  bool in_scratch = false;
  bool found = false;
  std::size_t total = 0;
  std::string_view view;
  while (total < max_read) {
    if (pos_ == end_) {
      const long n = fill();
      if (n < 0) {
        out.status = LineStatus::read_error;
        out.error = static_cast<int>(-n);
        return out;
      }
      if (n == 0) break;
    }
    const char* start = buf_.data() + pos_;
    const std::size_t allowed = std::min(end_ - pos_, max_read - total);
    const void* nl = std::memchr(start, '\n', allowed);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : allowed;
    // A line lying whole in the buffer is returned without a copy. Otherwise its part must be
    // saved in scratch before fill() replaces the buffer, and the later parts are appended to it.
    if (!in_scratch && nl != nullptr) {
      view = std::string_view(start, take);
    } else {
      scratch.append(start, take);
      in_scratch = true;
    }
    pos_ += take;
    total += take;
    consumed_ += take;
    if (nl != nullptr) {
      found = true;
      break;
    }
  }
  // Nothing consumed means the end. An empty line has consumed its newline, so it comes back as a
  // line with no bytes.
  if (total == 0) {
    out.status = LineStatus::end;
    return out;
  }
  std::string_view bytes = in_scratch ? std::string_view(scratch) : view;
  // A carriage return is removed only in front of a newline; a last line that lacks the newline
  // keeps it.
  if (found) {
    bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  }
  // With limit 10 and max_read 12, ten characters plus "\r\n" pass, eleven plus "\n" are too long,
  // and so are twelve bytes without a newline.
  if (bytes.size() > limit || (!found && total > limit)) {
    out.status = LineStatus::too_long;
    return out;
  }
  out.status = LineStatus::line;
  out.bytes = bytes;
  return out;
}

// Drops everything through the next newline without storing it, so the length does not matter.
// Returns the bytes dropped, newline included; 0 means the end was already reached, and a negative
// value is -errno.
long long BoundedReader::skip_line() {
  long long count = 0;
  for (;;) {
    if (pos_ == end_) {
      const long n = fill();
      if (n < 0) return n;
      if (n == 0) return count;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    pos_ += take;
    consumed_ += take;
    count += static_cast<long long>(take);
    if (nl != nullptr) return count;
  }
}

Result<std::optional<std::string_view>> read_bounded_codex_session_frame_view(BoundedReader& reader,
                                                                              std::string& scratch) {
  // The two extra bytes leave room for "\r\n" after a frame of exactly the permitted size.
  const auto line = reader.read_line(kSessionFrameLimit, kSessionFrameLimit + 2, scratch);
  switch (line.status) {
    case BoundedReader::LineStatus::line:
      return std::optional<std::string_view>(line.bytes);
    case BoundedReader::LineStatus::end:
      // An empty optional is the end of the input, while an empty line gives a present but empty
      // view.
      return std::optional<std::string_view>();
    case BoundedReader::LineStatus::too_long:
      return fail(session_frame_too_large_error());
    case BoundedReader::LineStatus::read_error:
      break;
  }
  return fail(session_frame_read_failed_error());
}

Result<std::optional<std::string>> read_bounded_codex_session_frame(BoundedReader& reader) {
  std::string scratch;
  auto view = read_bounded_codex_session_frame_view(reader, scratch);
  if (!view) return fail(view.error());
  if (!*view) return std::optional<std::string>();
  // Copied because the view may point into scratch, which ends with this function.
  return std::optional<std::string>(std::string(**view));
}

// ---- exact search ----

Result<fs::path> find_codex_session_file(const CodexEnvironment& environment, std::string_view thread_id) {
  const auto& home = codex_home_dir(environment);
  if (!home) return fail(home.error());
  const std::string exact = std::string(thread_id) + ".jsonl";
  // The name must be the id itself or end in a dash and the id: for "ab", both "ab.jsonl" and
  // "x-ab.jsonl" match, "xab.jsonl" does not.
  const std::string suffix = "-" + exact;
  std::vector<fs::path> stack{*home / "sessions"};
  std::size_t folders = 0;
  std::size_t entries = 0;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    folders = folders == SIZE_MAX ? folders : folders + 1;
    if (folders > kSessionDirectoryLimit) {
      return fail_coded("CODEX_SESSION_DIRECTORY_LIMIT_EXCEEDED",
                        "Codex 会话精确查找目录超过 " + std::to_string(kSessionDirectoryLimit) + " 个");
    }
    Dir dir(folder);
    if (!dir.ok()) return fail("读取 Codex 会话精确查找目录失败：" + platform_text(dir.error()));
    while (struct dirent* e = dir.next()) {
      entries = entries == SIZE_MAX ? entries : entries + 1;
      if (entries > kExactSearchEntryLimit) {
        return fail_coded("CODEX_SESSION_EXACT_SEARCH_ENTRY_LIMIT_EXCEEDED",
                          "Codex 会话精确查找条目超过 " + std::to_string(kExactSearchEntryLimit) + " 个");
      }
      std::string_view name(e->d_name);
      // A name that is not valid UTF-8 is blanked so that it cannot match. A folder with such a
      // name is still searched, since its path is built from the raw name.
      if (!text::is_valid_utf8(name)) name = {};
      const bool matches = name == exact || (name.size() >= suffix.size() && name.ends_with(suffix));
      EntryType type{};
      if (const int rc = entry_type(dir, e, &type); rc != 0) {
        return fail("读取 Codex 会话精确查找条目类型失败：" + platform_text(-rc));
      }
      switch (type) {
        case EntryType::directory:
          // A match of the wrong type ends the search with an error instead of letting it go on to
          // another file.
          if (matches) return fail_coded("CODEX_SESSION_FILE_INVALID", "Codex 会话目标不是普通文件");
          stack.push_back(folder / e->d_name);
          break;
        case EntryType::symlink:
          if (matches) return fail_coded("CODEX_SESSION_FILE_INVALID", "Codex 会话目标不能是符号链接");
          break;
        case EntryType::regular:
          if (matches) {
            fs::path found = folder / e->d_name;
            // Looks at the path once more, as the entry may have been replaced since it was read.
            // The first match is returned without looking for duplicates.
            if (auto ok = validate_codex_session_file_type(found); !ok) return fail(ok.error());
            return found;
          }
          break;
        case EntryType::other:
          break;
      }
    }
    // Without this test a folder that broke off halfway would be reported as a missing file.
    if (dir.error() != 0) return fail("读取 Codex 会话精确查找条目失败：" + platform_text(dir.error()));
  }
  return fail("未找到 Codex 会话文件：" + std::string(thread_id));
}

// ---- listing ----

CodexSessionListing collect_codex_session_files_partial(const fs::path& root) {
  CodexSessionListing out;
  std::vector<CodexSessionFileEntry> candidates;
  std::vector<fs::path> stack{root};
  std::size_t folders = 0;
  // Keeps memory bounded on large trees: whenever the candidates pass their limit, the oldest are
  // dropped and the walk goes on.
  const auto compact = [&candidates] {
    std::stable_sort(candidates.begin(), candidates.end(), newer_first);
    if (candidates.size() > kListingCompactTo) candidates.resize(kListingCompactTo);
  };
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    folders = folders == SIZE_MAX ? folders : folders + 1;
    if (folders > kSessionDirectoryLimit) {
      // Stops the walk but not the function: files found so far are still sorted and returned next
      // to the error.
      out.error = coded_error("CODEX_SESSION_DIRECTORY_LIMIT_EXCEEDED",
                              "Codex 会话目录超过 " + std::to_string(kSessionDirectoryLimit) + " 个，已停止扫描");
      break;
    }
    Dir dir(folder);
    if (!dir.ok()) {
      out.error = plain_error("读取 Codex 会话目录失败：" + platform_text(dir.error()));
      break;
    }
    // An entry that cannot be read ends this folder's listing quietly, as an unreadable entry is
    // passed over.
    while (struct dirent* e = dir.next()) {
      EntryType type{};
      if (entry_type(dir, e, &type) != 0) continue;
      if (type == EntryType::directory) {
        stack.push_back(folder / e->d_name);
        continue;
      }
      if (type != EntryType::regular) continue;
      const std::string_view name(e->d_name);
      // The second test drops a file named just ".jsonl", which std::filesystem regards as having
      // no extension.
      if (!name.ends_with(".jsonl") || fs::path(name).extension() != ".jsonl") continue;
      struct stat st {};
      // The listing needs size and time, and the type is tested again because the entry may have
      // changed since the first look.
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > kSessionFileSizeLimit) continue;
      candidates.push_back({folder / e->d_name, epoch_millis_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), size});
      if (candidates.size() > kListingCandidateLimit) compact();
    }
  }
  // Needed even after compacting, since later finds were appended unsorted.
  std::stable_sort(candidates.begin(), candidates.end(), newer_first);
  std::uint64_t total = 0;
  for (auto& c : candidates) {
    if (out.files.size() >= kListingFileLimit) break;
    // Written as a subtraction so that it cannot overflow; total stays within the limit. The first
    // file that does not fit ends the list: with room for 100, sizes 60, 50 and 10 give only the
    // first.
    if (c.size > kListingTotalBytesLimit - total) break;
    total += c.size;
    out.files.push_back(std::move(c));
  }
  return out;
}

// The strict form: an error from the walk discards the files that were found.
Result<std::vector<CodexSessionFileEntry>> collect_codex_session_files(const fs::path& root) {
  auto listing = collect_codex_session_files_partial(root);
  if (listing.error) return fail(*listing.error);
  return std::move(listing.files);
}

// ---- type check and bounded open ----

Status validate_codex_session_file_type(const fs::path& path) {
  // lstat looks at the link itself, so a symbolic link is refused even when it points to a regular
  // file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("读取 Codex 会话文件元数据失败：" + platform_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path_type_invalid_error());
  return {};
}

// The path checks refuse a wrong type or size before anything is opened; the handle checks repeat
// them on the file actually opened, which may no longer be the one first seen. Without a
// size_limit any size is accepted. The label only goes into the error texts.
Result<OpenedSessionFile> open_checked_codex_session_file(const fs::path& path, std::string_view label,
                                                          std::optional<std::uint64_t> size_limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("读取 Codex 会话文件元数据失败：" + platform_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path_type_invalid_error());
  if (size_limit && static_cast<std::uint64_t>(st.st_size) > *size_limit) return fail(session_file_too_large_error());
  // No final link is followed and a special file swapped in meanwhile cannot block the open; the
  // handle is checked again below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail("读取 Codex 会话" + std::string(label) + "失败：" + platform_text(errno));
  struct stat hst {};
  if (::fstat(fd.get(), &hst) != 0) {
    return fail("读取 Codex 会话" + std::string(label) + "句柄元数据失败：" + platform_text(errno));
  }
  if (!S_ISREG(hst.st_mode)) return fail_coded("CODEX_SESSION_FILE_INVALID", "Codex 会话句柄不是普通文件");
  if (size_limit && static_cast<std::uint64_t>(hst.st_size) > *size_limit) return fail(session_file_too_large_error());
  // Reads should block normally from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The caller takes over the descriptor. The size is the one at opening, and the file may still
  // grow afterwards.
  return OpenedSessionFile{std::move(fd), static_cast<std::uint64_t>(hst.st_size)};
}

// For callers that need just the descriptor, with the general file size limit applied.
Result<UniqueFd> open_bounded_codex_session_file(const fs::path& path, std::string_view label) {
  auto opened = open_checked_codex_session_file(path, label, kSessionFileSizeLimit);
  if (!opened) return fail(opened.error());
  return std::move(opened->fd);
}

}  // namespace tw::codex
