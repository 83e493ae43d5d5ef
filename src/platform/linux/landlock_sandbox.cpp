// Landlock rule sets for sandboxed commands. Landlock lists what is allowed: the handled rights
// are denied everywhere except beneath the folders given rules. Writes are handled in every mode;
// in strict mode reading and running files are handled too, and read rules cover the whole tree
// except the secret folders (their siblings get rules, level by level, down to each secret; the
// writable folders are split the same way when they hold one).
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/sandbox.h"
#include "platform/write_beneath.h"

// Rights newer than the kernel headers this is built against.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace zarn {
namespace {

// The network part of a rule set (version 4 and later), declared here for older headers.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
};
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

uint64_t write_rights(int abi) {
    uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

int kernel_abi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// What a rule set was built from: each path that got a rule (a rule holds the file itself, so
// the path must still lead to the same one) and each folder that was listed (an entry added
// since would have no rule). A rule set is used again only while every stamp still holds.
struct Stamp {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};  // for listed folders; zero for the rest
    bool exists = false;
};

Stamp stamp_of(const std::string& path, bool listed) {
    Stamp s;
    s.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    if (listed) s.mtime = st.st_mtim;
    return s;
}

bool still_holds(const Stamp& s) {
    const Stamp now = stamp_of(s.path, s.mtime.tv_sec != 0 || s.mtime.tv_nsec != 0);
    return now.exists == s.exists && now.dev == s.dev && now.ino == s.ino && now.mtime.tv_sec == s.mtime.tv_sec &&
           now.mtime.tv_nsec == s.mtime.tv_nsec;
}

std::vector<Stamp>* g_stamps = nullptr;  // the stamps of the rule set being built (under g_cache_mutex)
// While a rule set for overlays is built: the overlaid folders, and the rules left for the child.
const std::vector<std::string>* g_overlaid = nullptr;
std::vector<LateRule>* g_late = nullptr;

// Adds a rule for `path` (what is beneath it, for a folder) with `rights` (those a file cannot
// carry are dropped for a file). A path that does not exist needs no rule.
Result<void> allow(int ruleset, const std::string& path, uint64_t rights, uint64_t handled) {
    if (g_stamps) g_stamps->push_back(stamp_of(path, false));
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return ok_result();
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    rights &= handled;
    if (g_overlaid && g_late)
        for (const auto& folder : *g_overlaid)
            if (path_beneath(path, folder)) {
                close(fd);
                if (rights) g_late->push_back({path, rights});
                return ok_result();
            }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    const long added = rights ? syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) : 0;
    const int error = errno;
    close(fd);
    if (added < 0) return make_error("The sandbox could not take a rule for " + path + ": " + std::strerror(error));
    return ok_result();
}


// Rules granting `rights` to everything beneath `dir` except the secrets: a folder holding no
// secret gets one rule; one that holds some gets rules for each of its entries instead,
// recursively (and may itself be listed: its entries' names are no secret).
Result<void> allow_except(int ruleset, const std::string& dir, const std::vector<std::string>& secrets,
                          uint64_t rights, uint64_t handled, int depth) {
    bool holds = false;
    for (const auto& s : secrets) {
        if (s == dir) return ok_result();
        holds = holds || path_beneath(s, dir);
    }
    if (!holds) return allow(ruleset, dir, rights, handled);
    if (depth > 32) return ok_result();
    if (g_stamps) g_stamps->push_back(stamp_of(dir, true));
    DIR* d = opendir(dir.c_str());
    if (!d) return ok_result();
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(dir == "/" ? "/" + name : dir + "/" + name);
    }
    closedir(d);
    if (auto r = allow(ruleset, dir, LANDLOCK_ACCESS_FS_READ_DIR, handled); !r) return r;
    for (const auto& entry : entries)
        if (auto r = allow_except(ruleset, entry, secrets, rights, handled, depth + 1); !r) return r;
    return ok_result();
}

std::string canonical_or_same(const std::string& path) {
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : resolved.string();
}

}  // namespace

int landlock_abi() {
    const int abi = kernel_abi();
    if (const char* cap = std::getenv("ZARN_LANDLOCK_ABI"); cap && *cap) {
        char* end = nullptr;
        const long wanted = std::strtol(cap, &end, 10);
        if (end && !*end && wanted >= 0) return std::min(abi, static_cast<int>(wanted));
    }
    return abi;
}

Result<std::string> sandbox_mechanism() {
    const int abi = landlock_abi();
    if (abi <= 0)
        return make_error("This system offers no Landlock (it needs Linux 5.13 or later with Landlock turned on), so "
                          "sandboxed commands cannot run here");
    return "Landlock (version " + std::to_string(abi) + ")";
}

namespace {

Result<int> build_rule_set(const SandboxPolicy& policy, int abi) {
    if (abi <= 0) return make_error(sandbox_mechanism().error() + "; set commandSandbox to \"off\" to run commands "
                                    "without a sandbox");
    if (!policy.network && abi < 4)
        return make_error("This system's Landlock (version " + std::to_string(abi) + ") cannot close the network to a "
                          "command (that needs version 4, Linux 6.7 or later); allow the network with sandboxNetwork "
                          "or turn the sandbox off");
    const bool hide = !policy.unreadable.empty();
    RulesetAttr attr{};
    attr.handled_access_fs = write_rights(abi) | (hide ? kRead : 0);
    attr.handled_access_net = policy.network ? 0 : (kNetBindTcp | kNetConnectTcp);
    const size_t size = abi >= 4 ? sizeof attr : sizeof attr.handled_access_fs;
    const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) return make_error(std::string("The sandbox could not be prepared: ") + std::strerror(errno));
    const int fd = static_cast<int>(ruleset);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const auto fail = [fd](const std::string& why) -> Result<int> {
        close(fd);
        return make_error(why);
    };
    const uint64_t handled = attr.handled_access_fs;
    const uint64_t everything = handled;
    // Devices such as /dev/null and the terminal are written by ordinary commands.
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/random", "/dev/urandom"})
        if (auto r = allow(fd, dev, LANDLOCK_ACCESS_FS_WRITE_FILE | kRead, handled); !r) return fail(r.error());
    std::vector<std::string> secrets;
    for (const auto& s : policy.unreadable) secrets.push_back(canonical_or_same(s));
    // A writable folder that holds a secret (a home folder made writable) still keeps it hidden.
    for (const auto& folder : policy.writable)
        if (auto r = allow_except(fd, canonical_or_same(folder), secrets, everything, handled, 0); !r)
            return fail(r.error());
    if (hide)
        if (auto r = allow_except(fd, "/", secrets, kRead, handled, 0); !r) return fail(r.error());
    return fd;
}

struct CachedRuleSet {
    std::vector<std::string> writable, unreadable;
    bool network = true;
    int abi = 0;
    int fd = -1;
    std::vector<Stamp> stamps;
};

std::mutex g_cache_mutex;
std::vector<CachedRuleSet> g_cache;  // the most recently used first
constexpr size_t kCachedRuleSets = 4;

}  // namespace

Result<PreparedSandbox> prepare_sandbox_for_overlays(const SandboxPolicy& policy,
                                                     const std::vector<std::string>& overlaid) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    PreparedSandbox prepared;
    std::vector<std::string> folders;
    for (const auto& f : overlaid) folders.push_back(canonical_or_same(f));
    g_overlaid = &folders;
    g_late = &prepared.late;
    auto built = build_rule_set(policy, landlock_abi());
    g_overlaid = nullptr;
    g_late = nullptr;
    if (!built) return make_error(built.error());
    prepared.fd = *built;
    return prepared;
}

// Building a strict rule set lists the folders on the way to each secret, which takes longer
// than the command itself; a rule set is kept and handed out again (as a new descriptor) while
// nothing it was built from has changed.
Result<int> prepare_sandbox(const SandboxPolicy& policy) {
    const int abi = landlock_abi();
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (size_t i = 0; i < g_cache.size(); ++i) {
        CachedRuleSet& c = g_cache[i];
        if (c.writable != policy.writable || c.unreadable != policy.unreadable || c.network != policy.network ||
            c.abi != abi)
            continue;
        if (std::all_of(c.stamps.begin(), c.stamps.end(), still_holds)) {
            const int copy = fcntl(c.fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) return make_error(std::string("The sandbox could not be prepared: ") + std::strerror(errno));
            std::rotate(g_cache.begin(), g_cache.begin() + static_cast<long>(i), g_cache.begin() + static_cast<long>(i) + 1);
            return copy;
        }
        close(c.fd);
        g_cache.erase(g_cache.begin() + static_cast<long>(i));
        break;
    }
    CachedRuleSet entry{policy.writable, policy.unreadable, policy.network, abi, -1, {}};
    g_stamps = &entry.stamps;
    auto built = build_rule_set(policy, abi);
    g_stamps = nullptr;
    if (!built) return built;
    entry.fd = fcntl(*built, F_DUPFD_CLOEXEC, 3);
    if (entry.fd < 0) return built;
    g_cache.insert(g_cache.begin(), std::move(entry));
    if (g_cache.size() > kCachedRuleSets) {
        close(g_cache.back().fd);
        g_cache.pop_back();
    }
    return built;
}

std::vector<std::string> secret_folders(const std::string& home, const std::string& own_data) {
    std::vector<std::string> out;
    if (!home.empty()) {
        for (const char* sub : {".ssh", ".gnupg", ".local/share/keyrings", ".password-store", ".mozilla",
                                ".thunderbird", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware",
                                ".config/microsoft-edge", ".config/vivaldi", ".aws", ".kube", ".docker"})
            out.push_back(home + "/" + sub);
    }
    if (!own_data.empty()) out.push_back(own_data);
    return out;
}

}  // namespace zarn
