#pragma once
// Runs one parsed tool call and answers its outcome; never fails, every problem becomes an
// error result the model reads.
#include <memory>
#include <stop_token>
#include <string>

#include "context/app.h"
#include "config/desk_config.h"
#include "tools/file_tools.h"
#include "tools/tool_call.h"
#include "tools/tool_catalogue.h"

namespace zarn {

struct ToolContext {
    DeskConfig settings;          // snapshot taken before the call or group ran
    std::string working_directory; // empty when it could not be determined
    std::shared_ptr<const App> app;  // the shell (clipboard, notifications) and the shared state
    std::stop_token stop;                // the run's stop flag; long-running tools end when it is set
    // Whether nobody watches the run (a workflow). Such a run never opens the browser for a tool
    // server's sign-in; unless told otherwise, a call is taken to be one.
    bool unattended = true;
};

// The process's current working directory, or "" when it cannot be read.
std::string current_working_directory();

ToolResult execute(const ToolContext& ctx, const ToolCall& call);

// The limits execute_command runs `call` with: its timeout, the run's stop flag, and the
// sandbox of the settings, or of `level` when one is given.
CommandLimits command_limits_for(const ToolContext& c, const ToolCall& call, const std::string& level = "");

}  // namespace zarn
