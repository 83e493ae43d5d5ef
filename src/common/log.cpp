/*
 * Writes prefixed diagnostic lines to standard error.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace zarn {

void log_line(std::string_view text) {
    static std::mutex mutex;
    std::string line = "[zarn_desk] ";
    line.append(text);
    line.push_back('\n');
    // The line is built before locking; one fwrite per line keeps concurrent callers' lines apart.
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zarn
