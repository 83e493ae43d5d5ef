#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <set>

#include "platform/process.h"

extern char** environ;

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;

// The process groups of the children still running, so quitting can end them all.
std::mutex g_groups_mutex;
std::set<pid_t> g_groups;

void track_group(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_groups_mutex);
    g_groups.insert(pid);
}

void forget_group(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_groups_mutex);
    g_groups.erase(pid);
}

struct Stream {
    int fd;
    std::string* text;
    bool* truncated;
    bool open = true;
};

// Reads what is available; answers false at end of stream.
bool drain(Stream& s, size_t max_bytes) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(s.fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = s.text->size() < max_bytes ? max_bytes - s.text->size() : 0;
            size_t keep = std::min(room, static_cast<size_t>(n));
            s.text->append(buf, keep);
            // Keep reading past the cap so the child never blocks on a full pipe.
            if (keep < static_cast<size_t>(n)) *s.truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void end_group(pid_t pid, int& status) {
    kill(-pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The shell is gone; make sure nothing it started lingers in the group.
            kill(-pid, SIGKILL);
            return;
        }
        poll(nullptr, 0, 20);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// A child in a process group of its own, so a stop, a timeout or quitting can end everything it
// started, with default signal handling and nothing blocked whatever the application set.
void init_group_attributes(posix_spawnattr_t& attr) {
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
}

// The child's working folder, and nothing of the application's own (its web clients' sockets,
// the provider connection, its files): every descriptor above the three standard ones is closed.
void add_folder_and_closing(posix_spawn_file_actions_t& actions, const std::string& cwd) {
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// The program file `name` names: itself when it holds a slash, else the first executable file of
// that name on PATH; "" when there is none.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Writes a fixed message from the child (no allocation there).
void child_says(const char* text) {
    const ssize_t ignored = write(2, text, std::strlen(text));
    (void)ignored;
}

// A descriptor handed over to be closed, whichever way the function ends.
struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() {
        if (fd >= 0) close(fd);
    }
};

// The standard streams of a sandboxed child; `in` -1 reads /dev/null.
struct ChildStreams {
    int in = -1, out = -1, err = -1;
};

// Everything the child of a sandboxed command needs, prepared by the parent: the child only
// makes system calls with it.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // nullptr: stay
    int in, out, err;
    int ruleset;
    // Overlays: the child is alone in new user and mount namespaces, maps itself to our ids,
    // and mounts each folder as an overlay (mount point, then options) before anything else.
    const char* uid_map = nullptr;
    const char* gid_map = nullptr;
    std::vector<std::pair<const char*, const char*>>* mounts = nullptr;
    const std::vector<LateRule>* late = nullptr;
};

// Writes `text` into a file of /proc (no allocation: for the child).
bool write_proc(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = write(fd, text, std::strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

int sandboxed_child(void* arg) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &standard, nullptr);
    if (dup2(plan.in, 0) < 0 || dup2(plan.out, 1) < 0 || dup2(plan.err, 2) < 0) _exit(127);
    if (plan.mounts) {
        if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", plan.uid_map) ||
            !write_proc("/proc/self/gid_map", plan.gid_map) ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            child_says("The trial's namespace could not be set up, so the command was not run\n");
            _exit(126);
        }
        for (const auto& [point, options] : *plan.mounts) {
            if (mount("overlay", point, "overlay", 0, options) != 0) {
                child_says("A folder could not be overlaid for the trial, so the command was not run\n");
                _exit(126);
            }
        }
        for (const LateRule& rule : *plan.late) {
            const int fd = open(rule.path.c_str(), O_PATH | O_CLOEXEC);
            if (fd < 0) continue;  // gone since the rules were made: nothing to allow
            landlock_path_beneath_attr attr{};
            attr.allowed_access = rule.rights;
            attr.parent_fd = fd;
            const long added = syscall(SYS_landlock_add_rule, plan.ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0);
            close(fd);
            if (added != 0) {
                child_says("The sandbox could not take a rule for the trial, so the command was not run\n");
                _exit(126);
            }
        }
    }
    // Entered after the mounts, so a working folder inside an overlay is the overlay's.
    if (plan.cwd && chdir(plan.cwd) != 0) {
        child_says("The command's folder cannot be entered\n");
        _exit(127);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, plan.ruleset, 0) != 0) {
        // Never run unconfined when confinement was asked for.
        child_says("The sandbox could not be applied, so the command was not run\n");
        _exit(126);
    }
    syscall(SYS_close_range, 3, ~0U, 0);
    execve(plan.program, plan.argv, plan.envp);
    _exit(127);
}

// The child of a sandboxed command applies the rule set to itself between its start and exec,
// so the program and everything it starts inherit it. The child shares our memory until it
// execs (as posix_spawn does): copying the address space of a large, threaded application would
// cost more than the command. Only system calls happen in it; the program is found beforehand.
// An overlay option holds paths separated by "," and ":", so those (and "\\") are escaped.
std::string overlay_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ',' || c == ':' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

int spawn_sandboxed(std::vector<char*>& argv, char* const* envp, const std::string& folder, int ruleset,
                    ChildStreams streams, pid_t& pid, const std::vector<OverlayMount>& overlays = {},
                    const std::vector<LateRule>& late = {}) {
    const std::string program = find_program(argv[0]);
    if (program.empty()) return ENOENT;
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return errno;
    ChildPlan plan{program.c_str(), argv.data(), envp, folder.empty() ? nullptr : folder.c_str(),
                   streams.in >= 0 ? streams.in : null_fd, streams.out, streams.err, ruleset};
    const std::string uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    const std::string gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    std::vector<std::string> options;
    std::vector<std::pair<const char*, const char*>> mounts;
    int namespaces = 0;
    if (!overlays.empty()) {
        for (const auto& o : overlays)
            options.push_back("lowerdir=" + overlay_path(o.folder) + ",upperdir=" + overlay_path(o.upper) +
                              ",workdir=" + overlay_path(o.work) + ",userxattr");
        for (size_t i = 0; i < overlays.size(); ++i) mounts.emplace_back(overlays[i].folder.c_str(), options[i].c_str());
        plan.uid_map = uid_map.c_str();
        plan.gid_map = gid_map.c_str();
        plan.mounts = &mounts;
        plan.late = &late;
        namespaces = CLONE_NEWUSER | CLONE_NEWNS;
    }
    constexpr size_t kStack = 256 * 1024;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        const int e = errno;
        close(null_fd);
        return e;
    }
    // CLONE_VFORK: we go on once the child has exec'd or ended, so the plan and stack outlive its use.
    // No handler of ours may run in the child while it shares our memory: every signal stays
    // blocked until the child has put back the default handlers.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = clone(sandboxed_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD | namespaces,
                &plan);
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    munmap(stack, kStack);
    close(null_fd);
    if (pid < 0) return e;
    // Set from both sides, so the group exists whichever runs first.
    setpgid(pid, pid);
    return 0;
}

}  // namespace

Result<ProcessOutcome> run_process(const std::vector<std::string>& argv_in, const ProcessOptions& options) {
    const ClosedAtEnd rule_set{options.sandbox};
    if (argv_in.empty()) return make_error("no program given");
    // Overlays keep the command's writes aside only when the sandbox keeps it from writing elsewhere.
    if (!options.overlays.empty() && options.sandbox < 0) return make_error("overlays need a sandbox");
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(out_pipe[0]), close(out_pipe[1]);
        return make_error(std::strerror(e));
    }
    std::vector<std::string> args = argv_in;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    if (options.sandbox >= 0) {
        rc = spawn_sandboxed(argv, environ, options.cwd, options.sandbox, {-1, out_pipe[1], err_pipe[1]}, pid,
                             options.overlays, options.late_rules);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        add_folder_and_closing(actions, options.cwd);
        posix_spawnattr_t attr;
        init_group_attributes(attr);
        rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]), close(err_pipe[0]);
        return make_error(std::strerror(rc));
    }
    track_group(pid);
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

    ProcessOutcome outcome;
    Stream streams[2] = {{out_pipe[0], &outcome.out, &outcome.out_truncated},
                         {err_pipe[0], &outcome.err, &outcome.err_truncated}};
    const auto started = Clock::now();
    int status = 0;
    bool exited = false;
    while (!exited) {
        pollfd fds[2];
        nfds_t count = 0;
        for (auto& s : streams)
            if (s.open) fds[count++] = {s.fd, POLLIN, 0};
        // Wake at least every 50 ms to notice a stop request or the deadline.
        if (count > 0) poll(fds, count, 50);
        else poll(nullptr, 0, 50);
        for (auto& s : streams)
            if (s.open && !drain(s, options.max_output_bytes)) s.open = false;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        const bool stop = options.stop.stop_requested();
        const bool late = options.timeout_seconds &&
                          Clock::now() - started > std::chrono::duration<double>(*options.timeout_seconds);
        if (stop || late) {
            outcome.stopped = stop;
            outcome.timed_out = !stop && late;
            end_group(pid, status);
            exited = true;
        }
    }
    if (options.end_leftovers) kill(-pid, SIGKILL);
    // Children the command left running in the background stay in its group; the group is
    // kept on the list so quitting still ends them.
    if (kill(-pid, 0) != 0) forget_group(pid);
    // Whatever the command wrote before it ended is still in the pipes. Background children
    // that keep the pipes open are not waited for.
    for (auto& s : streams) {
        if (s.open) drain(s, options.max_output_bytes);
        close(s.fd);
    }
    if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.killed_by_signal = true;
        outcome.signal = WTERMSIG(status);
        outcome.exit_code = 128 + outcome.signal;
    }
    return outcome;
}

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv_in, const PipedOptions& options) {
    const ClosedAtEnd rule_set{options.sandbox};
    if (argv_in.empty() || argv_in[0].empty()) return make_error("no program given");
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto& p : pipes)
            for (int fd : p)
                if (fd >= 0) close(fd);
    };
    for (auto& p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0) {
            int e = errno;
            close_all();
            return make_error(std::strerror(e));
        }
    }
    std::vector<std::string> args = argv_in, env = options.env;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    // Held across the spawn so that a quit running at the same moment either sees the new group
    // or happens before the child exists.
    std::lock_guard<std::mutex> lock(g_groups_mutex);
    if (options.sandbox >= 0) {
        rc = spawn_sandboxed(argv, envp.data(), options.cwd, options.sandbox, {pipes[0][0], pipes[1][1], pipes[2][1]},
                             pid);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
        posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
        add_folder_and_closing(actions, options.cwd);
        posix_spawnattr_t attr;
        init_group_attributes(attr);
        rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    close(pipes[0][0]), close(pipes[1][1]), close(pipes[2][1]);
    if (rc != 0) {
        close(pipes[0][1]), close(pipes[1][0]), close(pipes[2][0]);
        return make_error(std::string(argv_in[0]) + ": " + std::strerror(rc));
    }
    g_groups.insert(pid);
    // A server that dies must not kill us with SIGPIPE on the next write.
    signal(SIGPIPE, SIG_IGN);
    return PipedChild{pid, pipes[0][1], pipes[1][0], pipes[2][0]};
}

std::optional<std::string> piped_child_ended(int pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r < 0) return std::string("ended");
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return std::string("ended");
}

void end_piped_child(int pid, int grace_ms) {
    if (pid <= 0) return;
    int status = 0;
    kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    bool reaped = false;
    while (Clock::now() < deadline) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        poll(nullptr, 0, 10);
    }
    // Whatever the server started in its group goes with it.
    kill(-pid, SIGKILL);
    if (!reaped) waitpid(pid, &status, 0);
    forget_group(pid);
}

void end_all_child_processes() {
    std::lock_guard<std::mutex> lock(g_groups_mutex);
    for (pid_t group : g_groups) kill(-group, SIGKILL);
    g_groups.clear();
}

size_t running_child_processes() {
    std::lock_guard<std::mutex> lock(g_groups_mutex);
    return g_groups.size();
}

}  // namespace zarn
