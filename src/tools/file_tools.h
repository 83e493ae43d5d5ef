#pragma once
// The file, command and git tools: each takes the working directory and plain text arguments
// and answers the exact text the model reads back.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"

#include "context/app.h"
#include "platform/process.h"
#include "platform/write_beneath.h"
#include "tools/command_sandbox.h"
#include "tools/tool_call.h"

namespace zarn {

// A path from the model as the tools use it: "~" and "~/..." start at the home folder, a path
// that begins with "/" is used unchanged, any other is joined onto the working folder. A path
// holding a NUL is refused: the system would end it there and act on another file.
Result<std::string> resolve_tool_path(const std::string& cwd, const std::string& path);

// Text that reaches the system as a C string (a command line, a commit message, a program's
// name) must not hold a NUL either: what ran would not be what was asked for, or approved.
Result<void> refuse_nul(std::string_view what, std::string_view text);

ToolResult read_file(const std::string& cwd, const std::string& path);
// Under a sandbox (`beneath` set) the file tools write only beneath its writable folders, and
// never into a folder it keeps closed; the kernel checks where the path really leads.
ToolResult write_file(const std::string& cwd, const std::string& path, const std::string& content,
                      const std::optional<WriteBeneathRules>& beneath = {});
ToolResult patch_file(const std::string& cwd, const std::string& path, const std::string& search,
                      const std::string& replace, const std::string& all,
                      const std::optional<WriteBeneathRules>& beneath = {});
// Listing and searching walk folders: both end early when `stop` is set.
ToolResult list_files(const std::string& cwd, const std::string& path, const std::string& pattern,
                      const std::stop_token& stop = {});
ToolResult search_files(const std::string& cwd, const std::string& query, const std::stop_token& stop = {});

// Limits of one command run. A child still running when the timeout passes or the stop flag is
// set is ended with its whole process group.
struct CommandLimits {
    std::optional<double> timeout_seconds;
    std::stop_token stop;
    size_t max_output_bytes = 1u << 20;  // per stream; the rest is dropped with a notice
    std::optional<CommandSandbox> sandbox;  // none: the command runs with all of the user's rights
};

ToolResult execute_command(const std::string& cwd, const std::string& command,
                           const CommandLimits& limits = {});
// How a command's run reads for the model: its output, its exit code, and why it failed.
ToolResult command_result(ProcessOutcome run, const CommandLimits& limits);
// The git tools run git in the command sandbox when one is set.
ToolResult git_cmd(const std::string& cwd, const CommandLimits& limits = {});
ToolResult git_diff(const std::string& cwd, const std::string& staged, const CommandLimits& limits = {});
ToolResult git_commit(const std::string& cwd, const std::string& message, const CommandLimits& limits = {});

// Number of lines as the tools count them: line feeds plus one.
size_t count_lines(const std::string& text);

}  // namespace zarn
