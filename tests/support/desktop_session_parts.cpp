/*
 * Starts and tears down the processes of a private test desktop session. A message bus is spawned
 * through spawn_tied, and its address is read back through an inherited pipe. A PipeWire process
 * is started with the caller's environment. A probe checks that a Wayland compositor's socket
 * completes a full round trip, not just a connect. Removing the session's runtime folder first
 * kills every process whose environment names that folder, then clears a leftover document mount,
 * then deletes the tree.
 */
#include "support/desktop_session_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>

#include "support/spawn_tied.h"

namespace zarn::test {

std::string start_bus(const std::vector<std::string>& args, pid_t& pid, const std::vector<std::string>& env) {
    std::string address;
    int fds[2];
    // Without a pipe there is nothing to read the address from, so the daemon is not started and
    // `pid` is left untouched.
    if (pipe2(fds, O_CLOEXEC) != 0) return address;
    std::vector<std::string> full = args;
    // The daemon writes its address on descriptor 3, which the spawn maps onto the pipe's write
    // end.
    full.push_back("--print-address=3");
    SpawnOptions options;
    options.fds = {{fds[1], 3}};
    options.env = env;
    pid = spawn_tied(full, options);
    // The parent drops its copy of the write end so the reads below see end of file if the daemon
    // exits without writing a line.
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time up to the newline, and each wait may last up to 30 seconds. A
    // failed spawn (pid <= 0), a timeout, end of file or a read error ends the loop and returns
    // whatever was read so far.
    while (pid > 0 && poll(&p, 1, 30000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        address.push_back(c);
    }
    close(fds[0]);
    return address;
}

bool compositor_answers(const std::filesystem::path& path, std::chrono::milliseconds deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A longer path is cut short, and the last byte stays the zero terminator of the
    // value-initialised struct.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    wl_display* display = wl_display_connect_to_fd(fd);  // owns the descriptor from here
    if (!display) return false;
    bool done = false;
    static const wl_callback_listener kDone = {
        [](void* data, wl_callback* callback, uint32_t) {
            *static_cast<bool*>(data) = true;
            wl_callback_destroy(callback);
        }};
    // A sync callback fires only after the compositor has processed every earlier request, so
    // `done` shows its event loop serves clients.
    wl_callback_add_listener(wl_display_sync(display), &kDone, &done);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        // Example: with a 500 ms deadline and 480 ms already gone, poll waits at most 20 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        // On timeout or poll failure the prepared read must be cancelled before disconnecting.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) break;
    }
    wl_display_disconnect(display);
    return done;
}

void remove_session_folder(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    // Matches the exact XDG_RUNTIME_DIR=<dir> entry, so processes of sessions with other folders
    // are spared.
    kill_processes_with_env("XDG_RUNTIME_DIR=" + dir.string());
    // The document portal, started by the desktop portal, mounts a file system in the runtime
    // folder; it goes before the folder can.
    std::error_code gone;  // a mount whose server was killed answers with an error
    // A lazy unmount detaches the mount even while it is busy; its output and result are ignored.
    if (std::filesystem::exists(dir / "doc", gone) || gone)
        (void)std::system(("umount -l '" + (dir / "doc").string() + "' 2>/dev/null").c_str());
    std::error_code ignored;
    // Errors are swallowed so cleanup never throws and never stops halfway with an exception.
    std::filesystem::remove_all(dir, ignored);
}

pid_t start_pipewire(const std::vector<std::string>& env) {
    SpawnOptions options;
    options.env = env;
    return spawn_tied({"pipewire"}, options);
}

}  // namespace zarn::test
