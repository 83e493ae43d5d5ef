/*
 * Writes files through a uniquely named temporary beside the target that is fsynced and then
 * renamed over it, reads whole files under a size cap, and deletes temporaries left by writers
 * that died. temp_prefix_for is the naming rule that temp_name_for and remove_stale_temporaries
 * share, and the removal relies on the process id following the prefix. g_fail_after is
 * process-wide state that every write reads once.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace zarn {
namespace {

// Bytes after which write_file_atomically fails; any negative value lets writes finish.
std::atomic<long> g_fail_after{-1};

std::string errno_text(const std::string& what, const std::filesystem::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

// ".<name>.tmp-" : the start of every temporary file name of `path`.
std::string temp_prefix_for(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp-";
}

// Yields "<folder>/.<name>.tmp-<pid>-<counter>-<random hex>"; if a name still clashes, the O_EXCL
// open refuses it rather than writing into the existing file.
std::string temp_name_for(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream name;
    name << temp_prefix_for(path) << getpid() << "-" << counter++ << "-"
         << std::hex << rd();
    return (path.parent_path() / name.str()).string();
}

}  // namespace

size_t remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string prefix = temp_prefix_for(path);
    std::error_code ec;
    size_t removed = 0;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        // The writer's process id follows the prefix; a writer still running keeps its file.
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        // Keeps only names whose text before the first dash is non-empty digits. Example:
        // ".notes.tmp-4242-7-a3f" gives rest "4242-7-a3f", dash 4 and first non-digit at 4, so pid
        // 4242.
        if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") < dash) continue;
        const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        // kill with signal 0 only probes: success, or EPERM for another user's process, means the
        // writer may still run, so its file stays.
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
        std::error_code gone;
        if (std::filesystem::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

void set_atomic_write_failure_after_for_tests(long bytes) {
    g_fail_after = bytes;
}

int read_whole_file(const std::filesystem::path& path, std::string& out, size_t max_bytes) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    }
    if (static_cast<uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return kFileTooLarge;
    }
    // One read of the size fstat reports; a file that grew (or a /proc file reporting 0) is
    // read on in further blocks, up to one byte past the limit.
    out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (filled > max_bytes) break;
            // The default limit is two below the largest size_t, so max_bytes + 1 cannot wrap.
            // Example: with max_bytes 100 and a 150-byte file that fstat reports as empty, the
            // buffer grows to 101 and the read fills it. The next pass breaks since 101 > 100,
            // which gives kFileTooLarge.
            out.resize(std::min<size_t>(out.size() + 65536, max_bytes + 1));
        }
        ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            out.clear();
            return err;
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(filled);
    if (filled > max_bytes) {
        out.clear();
        return kFileTooLarge;
    }
    return 0;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::string text;
    if (int err = read_whole_file(path, text)) {
        if (err == kNotRegularFile) return make_error("cannot read " + path.string() + ": not a regular file");
        return make_error(errno_text("cannot read", path, err));
    }
    return text;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::string temp = temp_name_for(path);
    // The mode travels with the rename, so the replaced file ends with at most 0600 permissions.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text("cannot write", path, errno));

    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return make_error(errno_text("cannot write", path, err));
    };

    size_t limit = content.size();
    const long fail_after = g_fail_after.load();
    // Example: with 10 bytes and the hook at 4, four bytes are written, then the write fails as
    // ENOSPC and the temporary is removed; with the hook at 10 or more it completes.
    if (fail_after >= 0 && static_cast<size_t>(fail_after) < limit) limit = fail_after;

    size_t written = 0;
    while (written < limit) {
        ssize_t n = ::write(fd, content.data() + written, limit - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (limit < content.size()) return fail(ENOSPC);
    // The data must reach disk before the rename points the name at it.
    if (::fsync(fd) != 0) return fail(errno);
    // A failed close has already released the descriptor, so this path unlinks directly instead of
    // calling fail, which would close it again.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return make_error(errno_text("cannot write", path, err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return make_error(errno_text("cannot write", path, err));
    }
    // Make the rename itself durable.
    int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the write; the new content is already
    // in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok_result();
}

}  // namespace zarn
