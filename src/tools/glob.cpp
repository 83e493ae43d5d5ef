#include "tools/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace zarn {
namespace {

bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

// Checks a component for malformed syntax once, so matching can assume a valid pattern.
bool component_valid(std::string_view p) {
    if (p.find("**") != std::string_view::npos && p != "**") return false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '[') continue;
        size_t j = i + 1;
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
        if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a literal member
        while (j < p.size() && p[j] != ']') ++j;
        if (j >= p.size()) return false;
        i = j;
    }
    return true;
}

bool match_class(std::string_view p, size_t& i, unsigned char c) {
    // p[i] == '['; leaves i on the closing ']'.
    size_t j = i + 1;
    bool negate = false;
    if (p[j] == '!' || p[j] == '^') negate = true, ++j;
    bool matched = false;
    bool first = true;
    while (first || p[j] != ']') {
        first = false;
        unsigned char lo = static_cast<unsigned char>(p[j]);
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            unsigned char hi = static_cast<unsigned char>(p[j + 2]);
            if (c >= lo && c <= hi) matched = true;
            j += 3;
        } else {
            if (c == lo) matched = true;
            ++j;
        }
    }
    i = j;
    return matched != negate;
}

// Iterative wildcard matching with one backtrack point: linear in practice, never exponential.
bool match_valid(std::string_view p, std::string_view s) {
    size_t pi = 0, si = 0;
    size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_p = ++pi;
            star_s = si;
            continue;
        }
        if (pi < p.size()) {
            if (p[pi] == '?') {
                // "?" is one character, not one byte.
                unsigned char c = static_cast<unsigned char>(s[si]);
                size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                ++pi;
                si = std::min(s.size(), si + len);
                continue;
            }
            if (p[pi] == '[') {
                size_t end = pi;
                if (match_class(p, end, static_cast<unsigned char>(s[si]))) {
                    pi = end + 1;
                    ++si;
                    continue;
                }
            } else if (p[pi] == s[si]) {
                ++pi;
                ++si;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

struct Walker {
    std::vector<std::string_view> components;
    const GlobPrune& prune;
    std::vector<GlobEntry> out;

    static bool is_dir_nofollow(const std::string& path, unsigned char d_type) {
        if (d_type == DT_DIR) return true;
        if (d_type != DT_UNKNOWN) return false;
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    static bool is_dir_follow(const std::string& path, unsigned char d_type) {
        if (d_type == DT_DIR) return true;
        if (d_type != DT_LNK && d_type != DT_UNKNOWN) return false;
        struct stat st{};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    static bool is_file(const std::string& path, unsigned char d_type) {
        if (d_type == DT_REG) return true;
        if (d_type != DT_LNK && d_type != DT_UNKNOWN) return false;
        struct stat st{};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    static std::string join(const std::string& dir, std::string_view name) {
        std::string p = dir;
        if (!p.empty() && p.back() != '/') p.push_back('/');
        p.append(name);
        return p;
    }

    struct Child {
        std::string name;
        unsigned char type;
    };

    static std::vector<Child> list(const std::string& dir) {
        std::vector<Child> children;
        DIR* d = opendir(dir.empty() ? "." : dir.c_str());
        if (!d) return children;  // unreadable: skipped
        while (dirent* e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            children.push_back({std::string(name), e->d_type});
        }
        closedir(d);
        return children;
    }

    void emit(const std::string& path, unsigned char type) {
        out.push_back({path, is_file(path, type)});
    }

    // Matches components[idx..] below `dir` (an existing folder).
    void walk(const std::string& dir, size_t idx) {
        if (idx == components.size()) return;
        std::string_view comp = components[idx];
        const bool last = idx + 1 == components.size();
        if (comp == "**") {
            // Zero folders: the rest matches right here.
            if (last) {
                // A trailing "**" matches every entry below.
                recurse_all(dir);
                return;
            }
            walk(dir, idx + 1);
            for (const auto& child : list(dir)) {
                std::string path = join(dir, child.name);
                if (!is_dir_nofollow(path, child.type)) continue;
                if (prune && prune(path)) continue;
                walk_double_star(path, idx);
            }
            return;
        }
        if (!has_wildcard(comp)) {
            std::string path = join(dir, comp);
            struct stat st{};
            if (lstat(path.c_str(), &st) != 0) return;
            unsigned char type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                                 : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            if (last) return emit(path, type);
            if (is_dir_follow(path, type) && !(prune && prune(path))) walk(path, idx + 1);
            return;
        }
        for (const auto& child : list(dir)) {
            if (!match_valid(comp, child.name)) continue;
            std::string path = join(dir, child.name);
            if (last) {
                emit(path, child.type);
            } else if (is_dir_follow(path, child.type) && !(prune && prune(path))) {
                walk(path, idx + 1);
            }
        }
    }

    // Inside a "**" at components[idx]: `dir` is one more folder deep.
    void walk_double_star(const std::string& dir, size_t idx) {
        walk(dir, idx + 1);
        for (const auto& child : list(dir)) {
            std::string path = join(dir, child.name);
            if (!is_dir_nofollow(path, child.type)) continue;
            if (prune && prune(path)) continue;
            walk_double_star(path, idx);
        }
    }

    void recurse_all(const std::string& dir) {
        for (const auto& child : list(dir)) {
            std::string path = join(dir, child.name);
            emit(path, child.type);
            if (is_dir_nofollow(path, child.type) && !(prune && prune(path))) recurse_all(path);
        }
    }
};

}  // namespace

std::optional<bool> glob_match_name(std::string_view pattern, std::string_view name) {
    if (!component_valid(pattern)) return std::nullopt;
    return match_valid(pattern, name);
}

std::optional<std::vector<GlobEntry>> glob_paths(std::string_view pattern, const GlobPrune& prune) {
    // Split into the fixed leading folder and the components with wildcards.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t slash = pattern.find('/', start);
        std::string_view part = pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (auto part : parts)
        if (!component_valid(part)) return std::nullopt;

    std::string base;
    size_t i = 0;
    if (!pattern.empty() && pattern[0] == '/') {
        base = "/";
        i = 1;  // parts[0] is the empty piece before the leading "/"
    }
    Walker walker{{}, prune, {}};
    for (; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;  // "a//b" and a trailing "/"
        if (has_wildcard(parts[i]) || i + 1 == parts.size()) break;
        base = Walker::join(base, parts[i]);
    }
    for (; i < parts.size(); ++i)
        if (!parts[i].empty()) walker.components.push_back(parts[i]);
    if (walker.components.empty()) {
        // The pattern names one fixed path.
        struct stat st{};
        if (!base.empty() && lstat(base.c_str(), &st) == 0)
            walker.out.push_back({base, S_ISREG(st.st_mode)});
        return walker.out;
    }
    struct stat st{};
    const std::string start_dir = base.empty() ? "." : base;
    if (stat(start_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return walker.out;
    walker.walk(base, 0);
    std::sort(walker.out.begin(), walker.out.end(),
              [](const GlobEntry& a, const GlobEntry& b) { return a.path < b.path; });
    walker.out.erase(std::unique(walker.out.begin(), walker.out.end(),
                                 [](const GlobEntry& a, const GlobEntry& b) { return a.path == b.path; }),
                     walker.out.end());
    return walker.out;
}

}  // namespace zarn
