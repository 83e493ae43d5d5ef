#pragma once
#include <string>

namespace zarn {

// Whether a Host or Origin header value, or a URL, names a loopback host ("127.0.0.1:8080",
// "http://localhost:8080", "[::1]:8080"); any address in 127.0.0.0/8 counts, written as four
// decimal parts.
bool is_loopback_host(const std::string& host_or_origin);

}  // namespace zarn
