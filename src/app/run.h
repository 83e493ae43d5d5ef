#pragma once

namespace zarn {

// The entry point: start-up, the event loop, exit. Answers the process exit code.
int run(int argc, char** argv);

}  // namespace zarn
