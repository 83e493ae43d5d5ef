#pragma once
// The main loop (GLib's default context), which both shells run on the process's main thread.
#include <functional>

namespace zarn {

// Queues `fn` to run on the main loop's thread. It always queues, also when the loop is not
// running yet or any more, and never runs `fn` on the caller's thread; a function queued after
// the loop has ended never runs.
void post_to_main(std::function<void()> fn);

// Whether the caller is the thread running the main loop, while it runs.
bool on_main_thread();

// Makes SIGINT and SIGTERM quit the main loop, also when they arrive before it runs (they are
// then handled as soon as it does). Call it before anything outside can see the process is up:
// until then those signals end the process on the spot. run_main_loop() calls it too.
void handle_quit_signals();
// Runs the main loop until quit_main_loop() (or SIGINT/SIGTERM); answers the exit code given.
int run_main_loop();
void quit_main_loop(int exit_code);

}  // namespace zarn
