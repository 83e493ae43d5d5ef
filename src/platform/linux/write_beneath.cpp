// Writing beneath a folder with openat2 and RESOLVE_BENEATH: the kernel resolves the path
// relative to the folder's descriptor and refuses any step (a "..", an absolute or escaping
// symbolic link, a /proc magic link) that would leave it, all in the same call as the open, so
// nothing can be swapped between a check and the use.
#include "platform/write_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace zarn {
namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// openat2, retried when a rename or mount elsewhere made the kernel give up (EAGAIN).
int open_beneath(int dir, const std::string& rel, uint64_t flags, uint64_t mode) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = kResolve;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN || attempt == 16) return static_cast<int>(fd);
    }
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

std::string canonical_or_same(const std::string& path) {
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : resolved.lexically_normal().string();
}

// The part of `path` beneath `root`, when lexically there ("" is the root itself).
std::optional<std::string> relative_part(const std::string& path, std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!path_beneath(path, root)) return std::nullopt;
    std::string rel = path.substr(root.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel;
}

// The path a descriptor names now, as the kernel sees it.
std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string describe(const std::vector<std::string>& roots) {
    std::string out;
    for (const auto& r : roots) out += (out.empty() ? "" : ", ") + r;
    return out;
}

Result<void> refuse_secret(const WriteBeneathRules& rules, const std::string& real, const std::string& path) {
    for (const auto& secret : rules.forbidden)
        if (path_beneath(real, canonical_or_same(secret)) || path_beneath(real, secret))
            return make_error("Blocked by the sandbox: " + path + " lies in " + secret +
                              ", which the sandbox keeps closed");
    return ok_result();
}

// Why opening `path` failed, from errno: a step that would leave the folder is the sandbox's refusal.
std::string failure_text(const std::string& path, const std::string& refused) {
    if (errno == EXDEV || errno == ELOOP) return refused;
    if (errno == ENOSYS)
        return "This system cannot check where a file lies (it needs Linux 5.6 or later), so the sandbox refuses "
               "to write " + path;
    if (errno == ENXIO) return "Not a regular file: " + path;
    return path + ": " + std::strerror(errno);
}

// Makes the folders of `parent` (a path relative to `root`) that do not exist yet, each created
// through a descriptor of the folder above it, itself opened beneath the root.
Result<void> make_folders_beneath(const WriteBeneathRules& rules, int root, const std::string& parent,
                                  const std::string& shown, const std::string& refused) {
    std::string prefix;
    size_t start = 0;
    while (start < parent.size()) {
        size_t end = parent.find('/', start);
        if (end == std::string::npos) end = parent.size();
        const std::string name = parent.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        const std::string next = prefix.empty() ? name : prefix + "/" + name;
        Fd probe(open_beneath(root, next, O_PATH | O_DIRECTORY, 0));
        if (probe.fd < 0 && errno == ENOENT) {
            Fd above(prefix.empty() ? dup(root) : open_beneath(root, prefix, O_PATH | O_DIRECTORY, 0));
            if (above.fd < 0) return make_error(failure_text(shown, refused));
            ZARN_TRY(refuse_secret(rules, path_of(above.fd), shown));
            if (mkdirat(above.fd, name.c_str(), 0777) != 0 && errno != EEXIST)
                return make_error(shown + ": " + std::strerror(errno));
        } else if (probe.fd < 0) {
            return make_error(failure_text(shown, refused));
        }
        prefix = next;
    }
    return ok_result();
}

}  // namespace

bool path_beneath(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

Result<int> open_for_writing_beneath(const WriteBeneathRules& rules, const std::string& path, bool make_folders) {
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    const std::string refused = "Blocked by the sandbox: " + path + " is outside the folders it may write in (" +
                                describe(rules.roots) + "); the setting sandboxWritableFolders allows more";
    ZARN_TRY(refuse_secret(rules, normal, path));
    // The root the path names, as given or as the folder really is (a root reached through a
    // symbolic link, such as a temporary folder that is a link).
    for (const auto& given : rules.roots) {
        for (const std::string& root : {given, canonical_or_same(given)}) {
            const auto rel = relative_part(normal, root);
            if (!rel) continue;
            if (rel->empty()) return make_error(path + ": " + std::strerror(EISDIR));
            Fd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (root_fd.fd < 0) return make_error(root + ": " + std::strerror(errno));
            const size_t slash = rel->rfind('/');
            if (make_folders && slash != std::string::npos)
                ZARN_TRY(make_folders_beneath(rules, root_fd.fd, rel->substr(0, slash), path, refused));
            // The folder first: a secret folder must not even gain an empty file.
            const std::string parent = slash == std::string::npos ? "." : rel->substr(0, slash);
            Fd folder(open_beneath(root_fd.fd, parent, O_PATH | O_DIRECTORY, 0));
            if (folder.fd < 0) return make_error(failure_text(path, refused));
            ZARN_TRY(refuse_secret(rules, path_of(folder.fd), path));
            Fd file(open_beneath(root_fd.fd, *rel, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0));
            // A new file is made in the folder already checked.
            if (file.fd < 0 && errno == ENOENT)
                file.fd = open_beneath(folder.fd, rel->substr(slash == std::string::npos ? 0 : slash + 1),
                                       O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
            if (file.fd < 0) return make_error(failure_text(path, refused));
            // An existing file may be a link within the folder that leads into a secret one.
            ZARN_TRY(refuse_secret(rules, path_of(file.fd), path));
            return file.release();
        }
    }
    return make_error(refused);
}

}  // namespace zarn
