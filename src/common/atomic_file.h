#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn {

// Reads a whole file into `out`; answers 0, or the errno of the failure (EISDIR for a folder).
int read_whole_file(const std::filesystem::path& path, std::string& out);

// Reads a whole file into a string; the error names the file.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that a reader (or a crash) never sees a half-written file:
// the text goes to a temporary file in the same folder created with mode 0600, is flushed and
// fsynced, and is then renamed over the target. On failure the old file is left untouched.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Test hook: when set, write_file_atomically fails after writing this many bytes of the
// temporary file, as a full disk or a crash would. Negative disables it.
void set_atomic_write_failure_after_for_tests(long bytes);

}  // namespace zarn
