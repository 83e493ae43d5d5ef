#pragma once
// Runs one parsed tool call and answers its outcome; never fails, every problem becomes an
// error result the model reads.
#include <memory>
#include <string>

#include "app/app_state.h"
#include "config/desk_config.h"
#include "tools/tool_call.h"

namespace zarn {

struct ToolContext {
    DeskConfig settings;          // snapshot taken before the call or group ran
    std::string working_directory; // empty when it could not be determined
    std::shared_ptr<App> app;     // the shell (clipboard, notifications) and the shared state
    StopFlag stop;                // the run's stop flag; long-running tools end when it is set
};

// The tools that only look: the one group a mode without tools may use.
bool is_read_only_tool(std::string_view name);
// The tools that change files; "git_commit" is removed together with them.
bool is_write_tool(std::string_view name);

// The process's current working directory, or "" when it cannot be read.
std::string current_working_directory();

ToolResult execute(const ToolContext& ctx, const ToolCall& call);

}  // namespace zarn
