/*
 * Picks a one-shot call's deadline: the override variable, read through `getenv` or the process
 * environment when none is given, or else `usual`.
 */
#include "client/deadlines.h"

#include <cstdlib>
#include <string_view>

namespace zarn {

std::chrono::milliseconds service_deadline(std::chrono::milliseconds usual, const EnvLookup& getenv) {
    const char* value = getenv ? getenv(kServiceTimeoutVariable) : std::getenv(kServiceTimeoutVariable);
    if (!value) return usual;
    const std::string_view text(value);
    // At most nine digits, so strtol cannot overflow; a sign, space or decimal point falls back to
    // `usual`.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return usual;
    const long ms = std::strtol(value, nullptr, 10);
    if (ms < 1 || ms > 24L * 3600 * 1000) return usual;
    return std::chrono::milliseconds(ms);
}

}  // namespace zarn
