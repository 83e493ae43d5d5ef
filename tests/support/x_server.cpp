#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/spawn_tied.h"

extern char** environ;

namespace zarn::test {

std::string run_with_display(const std::string& display, const std::string& command) {
    return command_output("DISPLAY=" + display + " " + command + " 2>/dev/null");
}

XServer::XServer(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Both servers die with the test process, so a killed test leaves none behind.
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_ = spawn_tied(
        {"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"},
        {{{fds[1], 3}}});
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb that cannot start (not installed: exit 127) closes the pipe, which ends the wait.
    while (xvfb_ > 0 && poll(&p, 1, 30000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not report its display (scripts/install-deps.sh installs it)";
        return;
    }
    display_ = ":" + number;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
    env.push_back("DISPLAY=" + display_);
    wm_ = spawn_tied({"openbox", "--sm-disable"}, {{}, env});
    // The window manager is ready once it announces itself on the root window.
    for (int i = 0; i < 600 && wm_ > 0; ++i) {
        if (run_with_display(display_, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
            std::string::npos)
            return;
        if (waitpid(wm_, nullptr, WNOHANG) == wm_) {
            wm_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "openbox did not start (scripts/install-deps.sh installs it)";
}

XServer::~XServer() {
    for (pid_t pid : {wm_, xvfb_}) {
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace zarn::test
