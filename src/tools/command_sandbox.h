#pragma once
// The sandbox a command of the agent runs in, from the settings: none ("off"), or the policy of
// "workspace" or "strict".
#include <optional>
#include <string>

#include "config/desk_config.h"
#include "platform/sandbox.h"

namespace zarn {

struct CommandSandbox {
    std::string level;  // "workspace" or "strict"
    SandboxPolicy policy;
};

// `cwd` is the folder the command runs in; `own_data` our settings folder (~/.zarn), which strict
// keeps from being read.
std::optional<CommandSandbox> command_sandbox(const DeskConfig& settings, const std::string& cwd,
                                              const std::string& home, const std::string& own_data);

// The line added to a failed sandboxed command's output when the failure looks like the sandbox's
// doing (a permission error): what the sandbox allows and which settings allow more.
std::string sandbox_blocked_note(const CommandSandbox& sandbox);

}  // namespace zarn
