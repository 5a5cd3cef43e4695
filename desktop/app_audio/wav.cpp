/*
 * Turns mono 16-bit samples into the bytes of a complete WAV file by way of a temporary file in a
 * folder private to the user. The file is created, given a header with empty sizes, filled with
 * samples, patched with the real sizes, closed, read back and deleted before the bytes are
 * returned. Each failing step returns its own message prefix followed by the cause, and the guard
 * object deletes the file on those early returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "desktop/app_audio/app_audio.hpp"

namespace tw::app_audio {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kWriteChunk = 64 * 1024;

void put_u16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}

// Writes the lowest byte first whatever the host's byte order, as WAV requires: 32036 (0x7D24)
// becomes 24 7D 00 00.
void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::array<char, kHeaderSize> wav_header(std::uint32_t sample_rate, std::uint32_t data_size) {
  std::array<char, kHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // Counts all that follows the first 8 bytes: 36 header bytes plus the samples. One second at
  // 16000 Hz has 32000 data bytes, so this is 32036 and the file 32044.
  put_u32(h.data() + 4, 36 + data_size);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // integer PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, sample_rate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_size);
  return h;
}

// A write may take only part of the data, so the loop advances by what was taken. An interrupted
// call is repeated; a result of 0 counts as failure, or the loop could spin forever.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool pwrite_all(int fd, const char* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Must run before another call can change errno. EIO stands in when a failed step left errno at 0.
std::string errno_text_now() { return process::errno_text(errno != 0 ? errno : EIO); }

// The user's own folder for recordings inside the temporary folder: made owner-only, and refused
// when someone else made it, it is a link, or others may enter it.
Result<fs::path> private_folder(const fs::path& temp_root) {
  const fs::path folder = temp_root / ("tidewell-" + std::to_string(::geteuid()));
  // An existing folder is no error here; it still has to pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text_now());
  struct stat st {};
  // lstat looks at a link itself, not at its target, so a link fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text_now());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("the folder " + folder.string() + " is not a private folder of this user");
  }
  return folder;
}

// Removes the temporary file on every way out.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    fd_.reset();
    if (!removed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }
  UniqueFd fd_;
  bool removed_ = false;

 private:
  fs::path path_;
};

}  // namespace

Result<std::string> write_wav_bytes(std::uint32_t sample_rate, std::span<const std::int16_t> samples,
                                    const fs::path& temp_root) {
  constexpr std::string_view kCreateFailed = "创建 WAV 文件失败：";
  constexpr std::string_view kWriteFailed = "写入 WAV 样本失败：";
  constexpr std::string_view kFinishFailed = "完成 WAV 文件失败：";
  constexpr std::string_view kReadFailed = "读取 WAV 文件失败：";
  constexpr std::string_view kCleanupFailed = "清理临时 WAV 文件失败：";

  auto folder = private_folder(temp_root);
  if (!folder) return fail(std::string(kCreateFailed) + folder.error().text);
  TempFile file(*folder / ("tidewell-audio-" + crypto::uuid_v4() + ".wav"));
  file.fd_.reset(::open(file.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.fd_) {
    const std::string text = errno_text_now();
    file.removed_ = true;  // nothing was created, and a file of that name is not ours to remove
    return fail(std::string(kCreateFailed) + text);
  }
  const int fd = file.fd_.get();
  // The header first with empty sizes, filled in once every sample is written.
  const auto placeholder = wav_header(sample_rate, 0);
  if (!write_all(fd, placeholder.data(), placeholder.size()))
    return fail(std::string(kCreateFailed) + errno_text_now());

  // Keeps both 32-bit size fields from wrapping: at the limit of 2147483629 samples, 36 + 2 * n is
  // 4294967294.
  if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) {
    return fail(std::string(kWriteFailed) + "the samples do not fit into a WAV file");
  }
  std::vector<char> chunk;
  chunk.reserve(kWriteChunk);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    chunk.push_back(static_cast<char>(v & 0xff));
    chunk.push_back(static_cast<char>(v >> 8));
    // The second condition writes out the last, partly filled chunk. With no samples the loop
    // never runs and the file is just its header.
    if (chunk.size() >= kWriteChunk || i + 1 == samples.size()) {
      if (!write_all(fd, chunk.data(), chunk.size())) return fail(std::string(kWriteFailed) + errno_text_now());
      chunk.clear();
    }
  }

  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  const auto header = wav_header(sample_rate, data_size);
  // Only the two size fields, at offsets 4 and 40, differ from the placeholder.
  if (!pwrite_all(fd, header.data() + 4, 4, 4) || !pwrite_all(fd, header.data() + 40, 4, 40)) {
    return fail(std::string(kFinishFailed) + errno_text_now());
  }
  // Closing can report a write error that came late, so it is checked before reading back.
  if (file.fd_.close() != 0) return fail(std::string(kFinishFailed) + errno_text_now());

  file.fd_.reset(::open(file.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd_) return fail(std::string(kReadFailed) + errno_text_now());
  const int in = file.fd_.get();
  // Sized for what was written; the end of the file is found with a small buffer of its own, so
  // the recording's bytes are not grown (and copied) just to see that nothing follows.
  std::string bytes;
  bytes.resize(kHeaderSize + static_cast<std::size_t>(data_size));
  std::size_t got = 0;
  char beyond[4096];
  while (true) {
    const bool inside = got < bytes.size();
    char* into = inside ? bytes.data() + got : beyond;
    const ssize_t r = ::read(in, into, inside ? bytes.size() - got : sizeof beyond);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string(kReadFailed) + errno_text_now());
    if (r == 0) break;
    // Once this has appended, size and got are equal again, so later reads also go to the small
    // buffer.
    if (!inside) bytes.append(beyond, static_cast<std::size_t>(r));
    got += static_cast<std::size_t>(r);
  }
  // Cuts the unused tail if the file ended early.
  bytes.resize(got);

  // Set before the unlink so that the destructor does not try a second time.
  file.removed_ = true;
  if (::unlink(file.path().c_str()) != 0) return fail(std::string(kCleanupFailed) + errno_text_now());
  return bytes;
}

}  // namespace tw::app_audio
