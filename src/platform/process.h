#pragma once
// Child processes with captured output, for the command and git tools.
#include <stop_token>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct ProcessOptions {
    std::string cwd;                                 // empty: the current folder
    std::optional<double> timeout_seconds;           // none: no limit
    std::stop_token stop;         // set: end the child
    size_t max_output_bytes = 1u << 20;              // per stream
};

struct ProcessOutcome {
    std::string out, err;
    bool out_truncated = false, err_truncated = false;
    int exit_code = 0;          // a child ended by a signal counts as 0
    bool killed_by_signal = false;
    bool timed_out = false;
    bool stopped = false;
};

// Runs `argv` (argv[0] looked up in PATH) with empty standard input in its own process group and
// waits for it. Errors only when it cannot be started (the system's error text).
Result<ProcessOutcome> run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// Kills every child process group that run_process started and that has not been reaped yet,
// for quitting: nothing a command started may outlive the application.
void end_all_child_processes();

// How many child process groups are running now.
size_t running_child_processes();

}  // namespace zarn
