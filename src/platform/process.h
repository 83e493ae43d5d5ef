#pragma once
// Child processes with captured output, for the command and git tools.
#include <stop_token>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/sandbox.h"

namespace zarn {

// A folder the command sees with its changes kept aside: the command writes into `upper` (with
// `work` as the overlay's scratch folder) and the real folder stays as it was.
struct OverlayMount {
    std::string folder;
    std::string upper;
    std::string work;
};

struct ProcessOptions {
    std::string cwd;                                 // empty: the current folder
    std::optional<double> timeout_seconds;           // none: no limit
    std::stop_token stop;         // set: end the child
    size_t max_output_bytes = 1u << 20;              // per stream
    // A prepared sandbox rule set (prepare_sandbox) the child applies to itself before the
    // program starts; -1 for none. run_process closes it.
    int sandbox = -1;
    // With a sandbox only: the command runs in a user and mount namespace of its own where these
    // folders are overlays, so whatever it writes there lands in their upper folders.
    std::vector<OverlayMount> overlays;
    // The rules beneath the overlaid folders, which the child adds once they are mounted.
    std::vector<LateRule> late_rules;
    // Whatever the command left running in its process group ends with it (a trial must not go
    // on writing after its changes were listed).
    bool end_leftovers = false;
};

struct ProcessOutcome {
    std::string out, err;
    bool out_truncated = false, err_truncated = false;
    int exit_code = 0;          // a child ended by a signal: 128 + the signal, as shells count
    bool killed_by_signal = false;
    int signal = 0;             // the signal that ended the child, when killed_by_signal
    bool timed_out = false;
    bool stopped = false;
};

// Runs `argv` (argv[0] looked up in PATH) with empty standard input in its own process group and
// waits for it. Errors only when it cannot be started (the system's error text).
Result<ProcessOutcome> run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// A long-lived child whose standard streams are pipes to us, for servers that speak a protocol
// over standard input and output. The descriptors belong to the caller, who closes them.
struct PipedChild {
    int pid = -1;
    int in = -1;   // the child's standard input (we write)
    int out = -1;  // the child's standard output (we read)
    int err = -1;  // the child's standard error (we read)
};

struct PipedOptions {
    std::string cwd;               // empty: the current folder
    std::vector<std::string> env;  // "NAME=value", the child's whole environment
    // A prepared sandbox rule set the child applies to itself, as for run_process; -1 for none.
    // spawn_piped closes it.
    int sandbox = -1;
};

// Starts `argv` directly (argv[0] looked up in PATH, never through a shell) in its own process
// group, registered with the groups that end_all_child_processes() ends. Errors only when it
// cannot be started.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const PipedOptions& options);

// Whether the child has ended; reaps it when it has and answers how ("exit code 3", "killed by
// signal 9"). Never blocks.
std::optional<std::string> piped_child_ended(int pid);

// Ends the child's whole process group: SIGTERM, then SIGKILL once `grace_ms` has passed, reaps
// the child and forgets the group. Safe on a child that has already ended.
void end_piped_child(int pid, int grace_ms);

// Kills every child process group that run_process started and that has not been reaped yet,
// for quitting: nothing a command started may outlive the application.
void end_all_child_processes();

// How many child process groups are running now.
size_t running_child_processes();

}  // namespace zarn
