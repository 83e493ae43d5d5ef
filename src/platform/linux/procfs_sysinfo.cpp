// System information from /proc: the kernel's own counters, read as text.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/linux/desktop_providers.h"
#include "platform/sysinfo.h"

namespace zarn {
namespace {

// Reads a small /proc file whole. Their sizes are reported as 0, so the read goes until EOF.
bool read_small_file(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

uint64_t parse_u64(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// The value of one "Key:   1234 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_value(const std::string& text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            std::string_view rest = line.substr(key.size() + 1);
            size_t digit = rest.find_first_of("0123456789");
            if (digit == std::string_view::npos) return std::nullopt;
            uint64_t value = parse_u64(rest.substr(digit));
            if (rest.find("kB") != std::string_view::npos) value *= 1024;
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::optional<CpuTicks> read_cpu_ticks() {
    std::string text;
    if (!read_small_file("/proc/stat", text) || text.compare(0, 4, "cpu ") != 0)
        return std::nullopt;
    // cpu user nice system idle iowait irq softirq steal guest guest_nice; guest time is already
    // counted in user time, so it is left out of the total.
    std::istringstream line(text.substr(4, text.find('\n') - 4));
    uint64_t v[8] = {};
    for (auto& x : v) {
        if (!(line >> x)) x = 0;
    }
    CpuTicks t;
    for (auto x : v) t.total += x;
    const uint64_t idle = v[3] + v[4];
    t.busy = t.total >= idle ? t.total - idle : 0;
    return t;
}

std::optional<MemoryReading> read_memory() {
    std::string text;
    if (!read_small_file("/proc/meminfo", text)) return std::nullopt;
    auto total = meminfo_value(text, "MemTotal");
    if (!total) return std::nullopt;
    MemoryReading m;
    m.total_bytes = *total;
    if (auto available = meminfo_value(text, "MemAvailable")) {
        m.available_bytes = *available;
    } else {
        // Kernels before 3.14 lack MemAvailable; free plus page cache is the usual estimate.
        m.available_bytes = meminfo_value(text, "MemFree").value_or(0) +
                            meminfo_value(text, "Buffers").value_or(0) +
                            meminfo_value(text, "Cached").value_or(0);
    }
    return m;
}

std::vector<ProcessReading> read_processes() {
    std::vector<ProcessReading> out;
    DIR* dir = opendir("/proc");
    if (!dir) return out;
    static const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::string text;
    std::string path;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9' ||
            std::strspn(name, "0123456789") != std::strlen(name)) {
            continue;
        }
        path = "/proc/";
        path += name;
        path += "/stat";
        // A process may end between the listing and the read; it is simply left out.
        if (!read_small_file(path.c_str(), text)) continue;
        // "pid (comm) state ..." where comm may itself hold spaces and parentheses, so the
        // name ends at the last ")".
        size_t open = text.find('(');
        size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessReading p;
        p.pid = static_cast<uint32_t>(parse_u64(name));
        p.name = text.substr(open + 1, close - open - 1);
        std::istringstream fields(text.substr(close + 1));
        std::string field;
        // Field 3 (state) is the first after the name; utime, stime are fields 14, 15 and the
        // resident set in pages is field 24.
        for (int index = 3; index <= 24 && (fields >> field); ++index) {
            if (index == 14 || index == 15) p.cpu_ticks += parse_u64(field);
            if (index == 24) p.rss_bytes = parse_u64(field) * page_size;
        }
        out.push_back(std::move(p));
    }
    closedir(dir);
    return out;
}

uint64_t cpu_ticks_per_second() {
    static const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
}

std::string read_os_version() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VERSION_ID=", 0) == 0) return unquote(line.substr(11));
        }
        return "";
    }
    return "";
}

}  // namespace zarn

namespace zarn {

const char* platform_name() {
    return "linux";
}

std::string process_name(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace zarn
