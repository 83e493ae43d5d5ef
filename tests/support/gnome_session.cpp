#include "support/gnome_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "support/eventually.h"
#include "support/spawn_tied.h"
#include "support/test_window.h"

namespace zarn::test {
namespace {

// Whether a compositor answers a client on the socket at `path` within `deadline`: a display
// server can accept connections well before its main loop serves them.
bool compositor_answers(const std::filesystem::path& path, std::chrono::milliseconds deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
    wl_callback_add_listener(wl_display_sync(display), &kDone, &done);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) break;
    }
    wl_display_disconnect(display);
    return done;
}

}  // namespace

GnomeSession::GnomeSession(int width, int height) {
    char pattern[] = "/tmp/zarn-gnome-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "cannot make a runtime folder";
        return;
    }
    dir_ = pattern;
    // A system bus of the session's own (the shell connects to one at start and gives up
    // without it; logind and the other system services are not needed), then the session bus.
    // Each bus reports its address on a pipe.
    std::ofstream(dir_ / "system.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:tmpdir=" << dir_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    const auto start_bus = [](const std::vector<std::string>& args, pid_t& pid,
                              const std::vector<std::string>& env) {
        std::string address;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return address;
        std::vector<std::string> full = args;
        full.push_back("--print-address=3");
        SpawnOptions options;
        options.fds = {{fds[1], 3}};
        options.env = env;
        pid = spawn_tied(full, options);
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        while (pid > 0 && poll(&p, 1, 30000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            address.push_back(c);
        }
        close(fds[0]);
        return address;
    };
    system_bus_address_ = start_bus(
        {"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "system.conf").string()}, system_bus_, {});
    // The services the session bus starts (the portals) inherit its environment: they must find
    // the compositor and the system bus.
    auto bus_env = client_env();
    bus_env.erase("DBUS_SESSION_BUS_ADDRESS");
    bus_address_ = start_bus({"dbus-daemon", "--session", "--nofork"}, bus_, environment_with(bus_env));
    if (bus_address_.empty() || system_bus_address_.empty()) {
        error_ = "dbus-daemon did not start";
        return;
    }
    const std::vector<std::string> env = environment_with(client_env());
    const std::string log = (dir_ / "shell.log").string();
    // The shell starts an input method daemon through a fork whose child runs script code before
    // it executes the program; now and then that child deadlocks on a lock another thread of
    // the shell held at the fork, and the shell waits for it for ever with its socket open but
    // unserved. Such a start is ended (the stuck child with it) and the shell started afresh.
    std::string waiting_for;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::FILE* log_file = std::fopen(log.c_str(), "w");
        SpawnOptions options;
        options.env = env;
        if (log_file) options.fds = {{fileno(log_file), 1}, {fileno(log_file), 2}};
        shell_ = spawn_tied({"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                             std::to_string(width) + "x" + std::to_string(height)},
                            options);
        if (log_file) std::fclose(log_file);
        waiting_for = "its socket";
        // The shell answers its clients once it owns its bus name; its socket appears earlier.
        const bool up = eventually(
            [&] {
                int status = 0;
                if (shell_ <= 0 || waitpid(shell_, &status, WNOHANG) == shell_) return true;
                if (!std::filesystem::exists(dir_ / "wayland-0")) return false;
                waiting_for = "an answer on its socket";
                if (!compositor_answers(dir_ / "wayland-0", std::chrono::seconds(5))) return false;
                waiting_for = "its bus name";
                return run("gdbus call --session --dest org.freedesktop.DBus --object-path "
                           "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.gnome.Shell")
                           .find("true") != std::string::npos;
            },
            std::chrono::seconds(45));
        if (up && std::filesystem::exists(dir_ / "wayland-0")) return;
        // The stuck child holds the socket and its lock: it goes with the shell.
        const std::string children = command_output("pgrep -P " + std::to_string(shell_));
        stop_process(shell_);
        for (size_t at = 0; at < children.size();) {
            const size_t end = children.find('\n', at);
            const std::string pid = children.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        shell_ = -1;
        std::error_code ignored;
        std::filesystem::remove(dir_ / "wayland-0", ignored);
        std::filesystem::remove(dir_ / "wayland-0.lock", ignored);
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error_ = "gnome-shell did not start (apt-get install gnome-shell xdg-desktop-portal-gnome); it never gave " +
             waiting_for + ": " + text.substr(0, 2000);
}

GnomeSession::~GnomeSession() {
    stop_process(shell_);
    // The portals and services the bus started end with it.
    stop_process(bus_);
    stop_process(system_bus_);
    if (!dir_.empty()) kill_processes_with_env("XDG_RUNTIME_DIR=" + dir_.string());
    // The document portal, started by the desktop portal, mounts a file system in the runtime
    // folder; it goes before the folder can.
    if (!dir_.empty() && std::filesystem::exists(dir_ / "doc"))
        (void)std::system(("umount -l '" + (dir_ / "doc").string() + "' 2>/dev/null").c_str());
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::map<std::string, std::optional<std::string>> GnomeSession::client_env() const {
    return {{"WAYLAND_DISPLAY", "wayland-0"},
            {"XDG_RUNTIME_DIR", dir_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_address_},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"HOME", dir_.string()},
            {"DISPLAY", std::nullopt},
            {"SWAYSOCK", std::nullopt}};
}

std::string GnomeSession::run(const std::string& command) const {
    return command_output(env_prefix(client_env()) + " " + command + " 2>/dev/null");
}

void GnomeSession::set_screenshot_permission(const std::optional<std::string>& answer) const {
    const std::string store =
        "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
        "/org/freedesktop/impl/portal/PermissionStore --method "
        "org.freedesktop.impl.portal.PermissionStore.";
    if (answer) {
        run(store + "SetPermission screenshot true screenshot '' \"['" + *answer + "']\"");
    } else {
        run(store + "DeletePermission screenshot screenshot ''");
    }
}

}  // namespace zarn::test
