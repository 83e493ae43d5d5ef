#pragma once
// Confining a command the agent runs: where it may write, whether it may read the user's secrets,
// whether it may open network connections. The rules are built here in the application and
// applied by the child itself between fork and exec, so the command and everything it starts
// inherit them and nothing can lift them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct SandboxPolicy {
    // Folders (and what is beneath them) the command may change; everything else it may only read.
    std::vector<std::string> writable;
    // Folders and files it may not even read (strict: the user's keys, keyrings, browser profiles
    // and our own data). Everything else stays readable.
    std::vector<std::string> unreadable;
    // Whether TCP connections and listening are allowed.
    bool network = true;
};

// The Landlock version this kernel offers (0: none, or turned off). ZARN_LANDLOCK_ABI overrides it
// downwards, so tests can stand in for an older kernel.
int landlock_abi();

// What confines commands here, for Settings ("Landlock (version 7)"), or why nothing can.
Result<std::string> sandbox_mechanism();

// A prepared rule set for `policy`, as a descriptor the child applies (run_process closes it);
// an error saying what cannot be enforced here, in which case nothing may run.
Result<int> prepare_sandbox(const SandboxPolicy& policy);

// A rule the child adds to its rule set itself, once it has mounted the overlays: a rule made
// beforehand would hold the real folder beneath an overlay, which the command no longer sees.
struct LateRule {
    std::string path;
    uint64_t rights = 0;
};

struct PreparedSandbox {
    int fd = -1;
    std::vector<LateRule> late;  // the rules for what lies beneath the overlaid folders
};

// A fresh rule set for a command that will see `overlaid` folders as overlays: the rules beneath
// them are left for the child to add (see LateRule). Never shared with other commands.
Result<PreparedSandbox> prepare_sandbox_for_overlays(const SandboxPolicy& policy,
                                                     const std::vector<std::string>& overlaid);

// The folders strict mode keeps from being read, beneath `home`, plus `own_data` (our own
// settings, history and secrets).
std::vector<std::string> secret_folders(const std::string& home, const std::string& own_data);

}  // namespace zarn
