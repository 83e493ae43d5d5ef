/*
 * Expands shell-style glob patterns into existing paths, and matches single names against one
 * pattern component. glob_walk checks every component, splits the pattern on "/" and joins the
 * leading fixed folders into a base. It hands the remaining components to Walker, which reads each
 * folder and carries a set of open pattern positions down into subfolders, so "**" is followed
 * without trying each split separately. Name matching (match_valid) assumes component_valid has
 * already accepted the pattern. Entry and folder limits and a stop token end the walk early,
 * flagged as cut or stopped, and the entries are sorted by path.
 */
#include "tools/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace zarn {
namespace {

bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

// Checks a component for malformed syntax once, so matching can assume a valid pattern.
bool component_valid(std::string_view p) {
    // "**" is accepted only as a whole component, so "a**" is refused and the walker can spot the
    // recursive form by plain equality.
    if (p.find("**") != std::string_view::npos && p != "**") return false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '[') continue;
        size_t j = i + 1;
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
        if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a literal member
        while (j < p.size() && p[j] != ']') ++j;
        // An unclosed "[" makes the component invalid; i jumps to the "]", so a "[" inside a class
        // is a member and does not open a new class.
        if (j >= p.size()) return false;
        i = j;
    }
    return true;
}

// Tests one byte against a bracket class. The first member is taken even when it is "]". "x-y" is
// a range unless "-" sits just before "]", so "[a-]" holds "a" and "-". The loop relies on
// component_valid having found the closing "]".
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
    // Negation flips the outcome: "[!0-9]" against 'x' finds no member and returns true.
    return matched != negate;
}

// Iterative wildcard matching with one backtrack point: linear in practice, never exponential.
bool match_valid(std::string_view p, std::string_view s) {
    size_t pi = 0, si = 0;
    // star_p is the pattern position just after the last "*" seen; star_s is the text position
    // that star was last tried from.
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
                // Sequence length from a UTF-8 lead byte; ASCII and stray continuation bytes count
                // as one, and a truncated sequence is clamped to the text's end.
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
        // On a mismatch the last "*" absorbs one more byte and the pattern resumes after it.
        // Example: "*.txt" on "a.txt" fails at '.' against 'a', then "*" takes "a" and ".txt"
        // matches the rest.
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so only trailing stars may remain: "a*" matches "a", "a?" does not.
    return pi == p.size();
}

// Holds the components after the fixed base and the result being built; prune and limits are
// references, so the caller's objects must outlive the walk.
struct Walker {
    std::vector<std::string_view> components;
    const GlobPrune& prune;
    const GlobLimits& limits;
    GlobResult result;

    // The positions in `components` still open at a folder, sorted, each once.
    using States = std::vector<size_t>;

    // Used for "**": a symlink is never taken as a folder, so recursion cannot loop through a link
    // back to an ancestor.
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

    // stat follows links, so a link to a regular file reports as a file.
    static bool is_file(const std::string& path, unsigned char d_type) {
        if (d_type == DT_REG) return true;
        if (d_type != DT_LNK && d_type != DT_UNKNOWN) return false;
        struct stat st{};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    // An empty dir leaves the name relative to the working folder; a dir already ending in "/",
    // such as the root, gets no second slash.
    static std::string join(const std::string& dir, std::string_view name) {
        std::string p = dir;
        if (!p.empty() && p.back() != '/') p.push_back('/');
        p.append(name);
        return p;
    }

    // Runs at the start of each folder. Once either flag is set, every later walk call returns at
    // once.
    bool over() {
        if (limits.stop.stop_requested()) result.stopped = true;
        if (result.entries.size() >= limits.max_entries || result.folders_read >= limits.max_folders)
            result.cut = true;
        return result.stopped || result.cut;
    }

    // Adds the positions reachable without consuming a name: "**" may stand for no folder.
    void close_over(States& states) const {
        // Indexes rather than iterators, since push_back may reallocate, and added positions are
        // scanned too. Example: components ["**","*.h"] turn {0} into {0,1}; a trailing "**" adds
        // nothing.
        for (size_t i = 0; i < states.size(); ++i) {
            const size_t idx = states[i];
            if (components[idx] == "**" && idx + 1 < components.size() &&
                std::find(states.begin(), states.end(), idx + 1) == states.end())
                states.push_back(idx + 1);
        }
        std::sort(states.begin(), states.end());
    }

    struct Child {
        unsigned char type = DT_UNKNOWN;
        bool emit = false;
        States next;
    };

    // Matches the open positions `states` against the entries of `dir` (an existing folder),
    // then goes on into each matching subfolder once, with all positions it carries there.
    void walk(const std::string& dir, const States& states) {
        if (over()) return;
        ++result.folders_read;
        bool needs_listing = false;
        // "**" counts as a wildcard here. When every open position is a plain name, the folder is
        // not read; those names are probed with lstat below.
        for (size_t idx : states) needs_listing |= has_wildcard(components[idx]);

        // std::map keeps children sorted by name, giving a fixed order, and merges a name reached
        // by several positions.
        std::map<std::string, Child> children;
        if (needs_listing) {
            DIR* d = opendir(dir.empty() ? "." : dir.c_str());
            if (!d) {
                // An unreadable folder is recorded with its errno and yields nothing, while the
                // walk goes on elsewhere.
                result.unreadable.push_back({dir.empty() ? "." : dir, errno});
                return;
            }
            while (dirent* e = readdir(d)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                children[std::string(name)].type = e->d_type;
            }
            closedir(d);
        }
        // A component without wildcards names its entry directly, also "." and "..", which no
        // listing shows.
        for (size_t idx : states) {
            const std::string_view comp = components[idx];
            if (has_wildcard(comp) || children.count(std::string(comp))) continue;
            struct stat st{};
            // A missing name is skipped. lstat keeps a link as DT_LNK, to be resolved later only
            // where following is allowed.
            if (lstat(join(dir, comp).c_str(), &st) != 0) continue;
            children[std::string(comp)].type = S_ISDIR(st.st_mode)   ? DT_DIR
                                               : S_ISLNK(st.st_mode) ? DT_LNK
                                               : S_ISREG(st.st_mode) ? DT_REG
                                                                     : DT_UNKNOWN;
        }

        for (auto& [name, child] : children) {
            const std::string path = join(dir, name);
            for (size_t idx : states) {
                const std::string_view comp = components[idx];
                const bool last = idx + 1 == components.size();
                if (comp == "**") {
                    // A trailing "**" matches every entry below; any "**" may take this folder.
                    if (last) child.emit = true;
                    // "**" stays open at the same position inside the subfolder; close_over there
                    // adds the component after it.
                    if (is_dir_nofollow(path, child.type)) child.next.push_back(idx);
                    continue;
                }
                // Plain names compare exactly; wildcard components go through match_valid, which
                // is sound because glob_walk validated every part.
                const bool matches = has_wildcard(comp) ? match_valid(comp, name) : comp == name;
                if (!matches) continue;
                if (last) {
                    child.emit = true;
                } else if (is_dir_follow(path, child.type)) {
                    child.next.push_back(idx + 1);
                }
            }
            if (child.emit) {
                // Checked before each push, so entries never exceed max_entries; reaching it also
                // skips every subfolder.
                if (result.entries.size() >= limits.max_entries) {
                    result.cut = true;
                    return;
                }
                result.entries.push_back({path, is_file(path, child.type)});
            }
        }
        for (auto& [name, child] : children) {
            if (child.next.empty()) continue;
            const std::string path = join(dir, name);
            // prune vetoes a subfolder by its joined path, though that folder itself may already
            // have been emitted above.
            if (prune && prune(path)) continue;
            close_over(child.next);
            walk(path, child.next);
            if (result.stopped || result.cut) return;
        }
    }
};

}  // namespace

// Returns nullopt for a malformed pattern, else whether the whole name matches; "/" is an ordinary
// character here.
std::optional<bool> glob_match_name(std::string_view pattern, std::string_view name) {
    if (!component_valid(pattern)) return std::nullopt;
    return match_valid(pattern, name);
}

std::optional<GlobResult> glob_walk(std::string_view pattern, const GlobPrune& prune,
                                    const GlobLimits& limits) {
    // Split into the fixed leading folder and the components with wildcards.
    std::vector<std::string_view> parts;
    size_t start = 0;
    // "<=" keeps the empty piece after a final slash: "a/" splits into "a" and "".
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
    Walker walker{{}, prune, limits, {}};
    for (; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;  // "a//b" and a trailing "/"
        if (has_wildcard(parts[i]) || i + 1 == parts.size()) break;
        base = Walker::join(base, parts[i]);
    }
    for (; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        // "**/**" means what "**" means; keeping both would only multiply the work.
        if (parts[i] == "**" && !walker.components.empty() && walker.components.back() == "**") continue;
        walker.components.push_back(parts[i]);
    }
    // Reached for patterns such as "a/" or "/"; an empty pattern leaves base empty and yields no
    // entries.
    if (walker.components.empty()) {
        // The pattern names one fixed path.
        struct stat st{};
        if (!base.empty() && lstat(base.c_str(), &st) == 0)
            walker.result.entries.push_back({base, S_ISREG(st.st_mode)});
        return walker.result;
    }
    struct stat st{};
    const std::string start_dir = base.empty() ? "." : base;
    // A start that is missing or not a folder gives an empty result; nullopt is kept for malformed
    // patterns.
    if (stat(start_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return walker.result;
    Walker::States states{0};
    walker.close_over(states);
    walker.walk(base, states);
    auto& entries = walker.result.entries;
    // Walk emits a folder's matches before entering its subfolders, so paths from different depths
    // interleave; sorting restores byte order.
    std::sort(entries.begin(), entries.end(),
              [](const GlobEntry& a, const GlobEntry& b) { return a.path < b.path; });
    return walker.result;
}

// Uses glob_walk's default limits and drops the cut, stopped and unreadable reports.
std::optional<std::vector<GlobEntry>> glob_paths(std::string_view pattern, const GlobPrune& prune) {
    auto walked = glob_walk(pattern, prune);
    if (!walked) return std::nullopt;
    return std::move(walked->entries);
}

}  // namespace zarn
