#pragma once
// Codex's session files inside the reader: the listing with its partial form, the bounded open and
// the bounded line read. Codex owns these files and may be writing them; every read here has a
// fixed limit with its own error code.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "desktop/codex_reader/codex_reader.hpp"

namespace tw::codex {

namespace fs = std::filesystem;

inline constexpr std::size_t kSessionDirectoryLimit = 1024;
inline constexpr std::size_t kExactSearchEntryLimit = 4096;
inline constexpr std::size_t kListingCandidateLimit = 4096;
inline constexpr std::size_t kListingCompactTo = 500;
inline constexpr std::size_t kListingFileLimit = 500;
inline constexpr std::uint64_t kListingTotalBytesLimit = 536'870'912;
inline constexpr std::uint64_t kSessionFileSizeLimit = 67'108'864;
inline constexpr std::size_t kSessionFrameLimit = 4'194'304;
inline constexpr std::size_t kReadBufferSize = 8192;
// Whole-file scans read in larger pieces: fewer system calls, and fewer lines cut by the buffer's
// end that would have to be copied out.
inline constexpr std::size_t kScanBufferSize = 262'144;

class ReadAhead;

// A buffered reader over a descriptor (not owned) that hands out at most `limit` bytes in all, the
// way a reader "taken" to a budget does. A used-up budget is how callers see a file that grew past
// its bound while it was read.
class BoundedReader {
 public:
  // With `read_ahead`, a thread of the reader's own reads the next pieces while the caller works on
  // the current one: for whole-file scans, where copying the file out of the page cache takes about
  // as long as looking at it. What is handed out is the same either way.
  explicit BoundedReader(int fd, std::uint64_t limit = UINT64_MAX, std::size_t buffer_size = kReadBufferSize,
                         bool read_ahead = false);
  // Reads with pread from `from.offset` on and leaves the descriptor's own offset alone, so that
  // several readers can share one descriptor; `limit` counts from that offset.
  struct ReadFrom {
    std::uint64_t offset = 0;
  };
  BoundedReader(int fd, ReadFrom from, std::uint64_t limit, std::size_t buffer_size);
  ~BoundedReader();
  BoundedReader(const BoundedReader&) = delete;
  BoundedReader& operator=(const BoundedReader&) = delete;

  enum class LineStatus { line, end, too_long, read_error };
  struct Line {
    LineStatus status = LineStatus::end;
    std::string_view bytes;  // without "\n" and one "\r" before it; valid until the next read
    int error = 0;           // errno for read_error
  };
  // Reads up to and including the next line feed, never more than `max_read` bytes. The line is
  // too long when, without its terminator, it holds more than `limit` bytes, or when more than
  // `limit` bytes were read and no line feed ended them; a last line without a line feed is a line.
  Line read_line(std::size_t limit, std::size_t max_read, std::string& scratch);

  // Passes over the bytes up to and including the next line feed (or to the end) without keeping
  // them. Gives their count, 0 at the end, or -errno.
  long long skip_line();

  // Bytes handed out so far.
  std::uint64_t consumed() const { return consumed_; }
  bool limit_used_up() const { return consumed_ >= limit_; }
  // The byte offset in the descriptor of the next byte to be handed out, counted from `base`.
  std::uint64_t position_from(std::uint64_t base) const { return base + consumed_; }

 private:
  // Reads more into the buffer; 0 at the end (or the budget's end), -errno on failure.
  long fill();

  int fd_;
  std::uint64_t limit_;
  std::uint64_t fetched_ = 0;   // bytes taken from the descriptor
  std::uint64_t consumed_ = 0;  // bytes handed out
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::unique_ptr<ReadAhead> ahead_;
  std::optional<std::uint64_t> from_;
};

// The listing with the failure that stopped it, so that callers that can use a partial list do.
struct CodexSessionListing {
  std::vector<CodexSessionFileEntry> files;
  std::optional<Error> error;
};

// As collect_codex_session_files, but the files found before a folder limit or an unreadable
// folder stopped the walk are returned with the error.
CodexSessionListing collect_codex_session_files_partial(const fs::path& root);
Status validate_codex_session_file_type(const fs::path& path);
Result<UniqueFd> open_bounded_codex_session_file(const fs::path& path, std::string_view label);
// Opens the path read-only (no final symbolic link, no blocking on a special file) and checks the
// open handle; the messages name the label. Gives the handle and its size.
struct OpenedSessionFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
Result<OpenedSessionFile> open_checked_codex_session_file(const fs::path& path, std::string_view label,
                                                          std::optional<std::uint64_t> size_limit);

// The next line of a session file, or nothing at the end of the data.
Result<std::optional<std::string>> read_bounded_codex_session_frame(BoundedReader& reader);
// The same as a view valid until the next read (no copy when the line lies in the buffer).
Result<std::optional<std::string_view>> read_bounded_codex_session_frame_view(BoundedReader& reader,
                                                                              std::string& scratch);

Error session_file_too_large_error();
Error session_frame_too_large_error();
Error session_frame_read_failed_error();

// Whole milliseconds since the epoch of a stat time, 0 before the epoch; saturating.
std::uint64_t epoch_millis_of(std::int64_t seconds, std::int64_t nanoseconds);
// The system's text of an error number, cut to its first 500 characters.
std::string platform_text(int err);

}  // namespace tw::codex
