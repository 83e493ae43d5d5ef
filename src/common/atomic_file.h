#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn {

// Answers of read_whole_file besides 0 and an errno.
inline constexpr int kNotRegularFile = -1;  // a device, a FIFO, a socket: never read
inline constexpr int kFileTooLarge = -2;    // more than max_bytes

// Reads a whole regular file into `out`; answers 0, the errno of the failure (EISDIR for a
// folder), kNotRegularFile, or kFileTooLarge when it holds more than `max_bytes` (at most
// max_bytes + 1 bytes are ever read). The open never blocks, so a FIFO cannot hold the caller.
int read_whole_file(const std::filesystem::path& path, std::string& out,
                    size_t max_bytes = static_cast<size_t>(-1) - 1);

// Reads a whole file into a string; the error names the file.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that a reader (or a crash) never sees a half-written file:
// the text goes to a temporary file in the same folder created with mode 0600, is flushed and
// fsynced, and is then renamed over the target. On failure the old file is left untouched.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files that write_file_atomically left beside `path` when a writer died
// mid-write (kill -9, a power cut): those of its naming whose writing process no longer runs.
// Answers how many were removed.
size_t remove_stale_temporaries(const std::filesystem::path& path);

// Test hook: when set, write_file_atomically fails after writing this many bytes of the
// temporary file, as a full disk or a crash would. Negative disables it.
void set_atomic_write_failure_after_for_tests(long bytes);

}  // namespace zarn
