#pragma once
// Starting helper processes (X servers, window managers, the app under test) that die with the
// test process, so a test killed before its tear-down (a CTest timeout, an interrupted run)
// leaves nothing running behind it.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::test {

struct SpawnOptions {
    // Descriptors of this process that become the given descriptors of the child
    // ({source, target}); standard input, output and error not named here are /dev/null.
    std::vector<std::pair<int, int>> fds;
    // "NAME=value" entries for the child's environment; empty means this process's own.
    std::vector<std::string> env;
    std::string working_directory;
    // Runs the child as this user and group instead of ours (the caller must be root).
    std::optional<std::pair<uid_t, gid_t>> user;
};

// Starts `args` (looked up on PATH) and answers its pid, or -1 when fork fails. A program that
// cannot be started exits with status 127.
pid_t spawn_tied(const std::vector<std::string>& args, const SpawnOptions& options = {});

// Asks a process to end (SIGTERM) and waits up to ten seconds; then kills it (SIGKILL) and reaps
// it. Desktop servers sometimes ignore the request while they are still starting.
void stop_process(pid_t pid);

// Runs a shell command and answers its standard output ("" when it cannot run).
std::string command_output(const std::string& command);

// An "env -u NAME 'NAME=value' ..." prefix that runs a shell command with `changes` applied to the
// environment (nullopt removes a variable).
std::string env_prefix(const std::map<std::string, std::optional<std::string>>& changes);

// Kills (SIGKILL) every process but this one whose environment holds `entry` ("NAME=value"):
// what a private desktop session started on its own, such as the services its bus activated,
// which outlive the bus.
void kill_processes_with_env(const std::string& entry);

}  // namespace zarn::test
