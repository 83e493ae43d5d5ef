#pragma once
// Pieces the private desktop sessions of the tests share: a message bus of their own and the
// check that a compositor serves its clients.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn::test {

// Starts a dbus-daemon with `args` (plus --print-address) and the environment `env` (empty: ours)
// and answers its address, "" when it did not start; `pid` receives the daemon's pid.
std::string start_bus(const std::vector<std::string>& args, pid_t& pid, const std::vector<std::string>& env);

// Starts PipeWire with the environment `env`, as desktop sessions run it: the desktop shares its
// monitors through it, and a remote-control session that places the mouse needs one. Answers
// its pid (-1 when it did not start).
pid_t start_pipewire(const std::vector<std::string>& env);

// Whether a compositor answers a client on the socket at `path` within `deadline`: a display
// server can accept connections well before its main loop serves them.
bool compositor_answers(const std::filesystem::path& path, std::chrono::milliseconds deadline);

// Ends what a private session started on its own (the services its bus activated, which
// outlive the bus; they are found by the runtime folder in their environment) and removes the
// session's runtime folder `dir` ("" is left alone).
void remove_session_folder(const std::filesystem::path& dir);

}  // namespace zarn::test
