/*
 * Runs helper processes for tests: spawn_tied forks a child that dies with the forking thread and
 * execs it with the caller's descriptors, directory, user and environment; the other functions
 * stop such a child, run shell commands and kill processes found by one environment entry.
 */
#include "support/spawn_tied.h"

#include "support/eventually.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace zarn::test {

pid_t spawn_tied(const std::vector<std::string>& args, const SpawnOptions& options) {
    // Everything the child needs is prepared here: between fork and exec only async-signal-safe
    // calls are allowed.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // An empty env list lets the child inherit this process's environment; otherwise envp replaces
    // it entirely.
    char** child_env = options.env.empty() ? environ : envp.data();
    bool named[3] = {false, false, false};
    for (auto [source, target] : options.fds)
        if (target >= 0 && target < 3) named[target] = true;
    // Opened before fork so the child only calls dup2; copies made onto 0–2 by dup2 drop
    // close-on-exec and survive exec.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const char* dir =
        options.working_directory.empty() ? nullptr : options.working_directory.c_str();
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the child when the thread that forked it ends; tests spawn from
        // their main thread, which lives as long as the test process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will ever come, so the
        // child quits with 127 rather than outlive it.
        if (getppid() != parent) _exit(127);
        for (int fd = 0; fd < 3; ++fd)
            if (!named[fd]) dup2(null_fd, fd);
        for (auto [source, target] : options.fds) {
            // A descriptor mapped to itself only loses close-on-exec, since dup2 onto the same
            // number changes nothing.
            if (source == target) {
                fcntl(target, F_SETFD, 0);
            } else {
                dup2(source, target);
            }
        }
        if (dir && chdir(dir) != 0) _exit(127);
        if (options.user) {
            if (setgroups(0, nullptr) != 0 || setgid(options.user->second) != 0 ||
                setuid(options.user->first) != 0)
                _exit(127);
        }
        // execvpe searches PATH for argv[0]; reaching the next line means exec failed, and 127 is
        // the status the caller reaps.
        execvpe(argv[0], argv.data(), child_env);
        _exit(127);
    }
    if (null_fd >= 0) close(null_fd);
    return pid;
}

void stop_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    // Polls waitpid for up to 10 s, reaping the child if it obeyed SIGTERM; otherwise it is killed
    // and reaped.
    if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10))) return;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

std::string command_output(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string env_prefix(const std::map<std::string, std::optional<std::string>>& changes) {
    // env takes its -u options before the assignments.
    std::string unset, assign;
    // For example, {A: "1", B: unset} gives "env -u B 'A=1'".
    for (const auto& [k, v] : changes) {
        if (v)
            assign += " '" + k + "=" + *v + "'";
        else
            unset += " -u " + k;
    }
    return "env" + unset + assign;
}

void kill_processes_with_env(const std::string& entry) {
    // /proc/PID/environ holds NUL-terminated entries, so a match must start the file or follow a
    // NUL, and the trailing NUL keeps FOO=1 from matching FOO=10.
    const std::string wanted = entry + std::string(1, '\0');
    std::error_code error;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = proc.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid()) continue;
        std::ifstream in(proc.path() / "environ", std::ios::binary);
        std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (environment.rfind(wanted, 0) == 0 || environment.find(std::string(1, '\0') + wanted) != std::string::npos)
            kill(pid, SIGKILL);
    }
}

}  // namespace zarn::test
