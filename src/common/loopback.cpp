/*
 * Decides whether a Host or Origin value or a URL names a loopback host by peeling off scheme,
 * path and port, then matching localhost, [::1] or a four-part 127 address.
 */
#include "common/loopback.h"

#include <cctype>

namespace zarn {
namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool is_loopback_host(const std::string& value) {
    std::string host = lower(value);
    // Any scheme other than http or https is refused.
    if (auto scheme = host.find("://"); scheme != std::string::npos) {
        const std::string s = host.substr(0, scheme);
        if (s != "http" && s != "https") return false;
        host = host.substr(scheme + 3);
    }
    if (auto slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
    if (!host.empty() && host[0] == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = host.substr(close + 1);
        // Only a colon may follow the closing bracket, and the bracketed text must be exactly ::1.
        if (!rest.empty() && rest[0] != ':') return false;
        host = host.substr(1, close - 1);
        return host == "::1";
    }
    if (auto colon = host.find(':'); colon != std::string::npos) {
        const std::string port = host.substr(colon + 1);
        // A colon must be followed by at least one digit and by nothing but digits.
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
        host = host.substr(0, colon);
    }
    if (host == "localhost") return true;
    // Any address in 127.0.0.0/8, written as four decimal parts.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace zarn
