/*
 * Draws secure random bytes as hex and compares secrets without stopping at the first differing
 * byte.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zarn {

std::string secure_random_hex(size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    size_t filled = 0;
    // getrandom may return fewer bytes than asked; the loop retries on EINTR and throws on any
    // other failure.
    while (filled < bytes) {
        ssize_t n = getrandom(buffer.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no secure random source");
        }
        filled += static_cast<size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : buffer) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // Only the length shows in timing; every byte pair is XORed into diff, so each position is
    // visited.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace zarn
