#pragma once
#include <string_view>

namespace zarn {

// Writes one diagnostic line to standard error, prefixed with "[zarn_desk] ".
// The program has no log file and no levels; the callers own the exact texts.
void log_line(std::string_view text);

}  // namespace zarn
