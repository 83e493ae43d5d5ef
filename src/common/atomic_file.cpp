#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

namespace zarn {
namespace {

std::atomic<long> g_fail_after{-1};

std::string errno_text(const std::string& what, const std::filesystem::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

std::string temp_name_for(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream name;
    name << "." << path.filename().string() << ".tmp-" << getpid() << "-" << counter++ << "-"
         << std::hex << rd();
    return (path.parent_path() / name.str()).string();
}

}  // namespace

void set_atomic_write_failure_after_for_tests(long bytes) {
    g_fail_after = bytes;
}

int read_whole_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return err;
    }
    // One read of the size fstat reports; a file that grew (or a /proc file reporting 0) is
    // read on in further blocks.
    out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    size_t filled = 0;
    for (;;) {
        if (filled == out.size()) out.resize(out.size() + 65536);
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
    return 0;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::string text;
    if (int err = read_whole_file(path, text))
        return make_error(errno_text("cannot read", path, err));
    return text;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::string temp = temp_name_for(path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text("cannot write", path, errno));

    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return make_error(errno_text("cannot write", path, err));
    };

    size_t limit = content.size();
    const long fail_after = g_fail_after.load();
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
    if (::fsync(fd) != 0) return fail(errno);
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
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok_result();
}

}  // namespace zarn
