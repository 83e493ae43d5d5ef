#pragma once
#include <string>

namespace zarn {

// `bytes` bytes from the operating system's cryptographically secure source, as lower-case hex.
std::string secure_random_hex(size_t bytes);

// Compares two texts in time that depends only on their lengths, for secrets and tokens.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace zarn
