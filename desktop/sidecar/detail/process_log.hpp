#pragma once
// The desktop's copy of the sidecar's standard output and error: what the sidecar says before its
// own log exists (a refused bootstrap frame) is only there. Raw chunks, one size rotation with a
// single backup.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace tw::sidecar {

namespace fs = std::filesystem;

inline constexpr std::size_t kProcessLogMaxBytes = 524288;
inline constexpr std::size_t kProcessLogChunkBytes = 4096;

// One drain thread and whether its body ended abnormally (an exception escaped its loop).
struct DrainThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> abnormal = std::make_shared<std::atomic<bool>>(false);
};

// "x.log" -> "x.log.1".
fs::path process_log_backup_path(const fs::path& log);

// Empties the log and deletes the backup of the previous run.
Status prepare_process_log(const fs::path& path);
// Appends one chunk of at most 4 KiB, rotating first when it would pass 512 KiB.
Status append_process_log_chunk(const fs::path& path, std::string_view bytes);
// Takes the child's output and error pipes and drains each on its own thread (output first). The
// drains that did start are in `drains` even when a later one could not.
Status start_process_log_drains(process::Child& child, const fs::path& path, std::vector<DrainThread>& drains);
// Waits for the drains, standard error's first. Call only once the child's group has ended.
Status join_process_log_threads(std::vector<DrainThread>& handles);

}  // namespace tw::sidecar
