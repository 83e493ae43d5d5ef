#pragma once
// A private X server (Xvfb, display number chosen by the server) with the openbox window
// manager, for tests of the desktop window.
#include <sys/types.h>

#include <string>

namespace zarn::test {

class XServer {
public:
    XServer(int width = 1280, int height = 900);
    ~XServer();
    // ":N", or empty when the server could not start (error() says why).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    pid_t xvfb_ = -1, wm_ = -1;
    std::string display_, error_;
};

// Runs a command with DISPLAY set and answers its standard output ("" on failure).
std::string run_with_display(const std::string& display, const std::string& command);

}  // namespace zarn::test
