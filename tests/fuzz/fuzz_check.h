#pragma once
// Shared by the fuzz targets: a failed property stops the run loudly, so libFuzzer saves the
// input and the corpus replay in the test run fails.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zarn::fuzz {

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz property failed: %s\n", what);
        std::abort();
    }
}

// Comparing with the reference is only meaningful on valid UTF-8 (the regular-expression engine
// reads text by character) and on inputs small enough for its quadratic searches.
inline bool comparable(std::string_view text, bool valid) {
    return valid && text.size() <= 8192;
}

}  // namespace zarn::fuzz
