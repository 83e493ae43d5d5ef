#pragma once
#include <functional>

namespace zarn {

// Runs `fn` on the thread that runs the GLib main loop of the default context.
void post_to_glib_main(std::function<void()> fn);

// Runs the main loop until quit_main_loop() (or SIGINT/SIGTERM); answers the exit code given.
int run_main_loop();
void quit_main_loop(int exit_code);

}  // namespace zarn
