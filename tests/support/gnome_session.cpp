#include "support/gnome_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "support/desktop_session_parts.h"
#include "support/eventually.h"
#include "support/spawn_tied.h"
#include "support/test_window.h"

namespace zarn::test {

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
    pipewire_ = start_pipewire(env);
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
    stop_process(pipewire_);
    // The portals and services the bus started end with it.
    stop_process(bus_);
    stop_process(system_bus_);
    remove_session_folder(dir_);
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
