#pragma once
// spawn_agents: a run hands self-contained tasks to up to four helper agents that work at the
// same time, each in a loop of its own with a clean context (its task and the shared system
// prompt, nothing of the parent's conversation) and only the tools it was given. The parent
// waits for all of them and reads each one's final answer, or its error, under its name.
//
// A helper is an ordinary run of run_loop: its tool calls meet the same permission rules,
// approvals and command sandbox as the parent's, it stops with the parent's stop token (and with
// it every child process it started), and it runs unattended exactly when the parent does.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_loop.h"
#include "common/result.h"
#include "tools/tool_call.h"

namespace zarn {

inline constexpr size_t kMaxSubAgents = 4;
// What one helper's answer, and all the answers together, may feed back to the parent: the
// parent's context is what the helpers are there to keep small.
inline constexpr size_t kMaxSubAgentAnswer = 32 * 1024;
inline constexpr size_t kMaxSpawnResult = 64 * 1024;

struct SubAgentTask {
    std::string name;
    std::vector<std::string> tools;
    std::string provider;  // empty: the parent's provider
    std::string model;     // empty: the parent's model (or, with another provider, its default)
    std::string task;
};

// Why the parent may not give a helper this tool, or nothing when it may.
using ToolRefusal = std::function<std::optional<std::string>(const std::string& tool)>;

// What a run may hand to its helpers: the tools its mode allows and the MCP tools it knows
// (`mcp_names`), never spawn_agents itself, so helpers stay one level deep.
ToolRefusal helper_tool_refusal(bool allow_tools, bool allow_file_writes, std::vector<std::string> mcp_names);

// Reads spawn_agents' body: `<agent name="tests" tools="read_file,execute_command">task</agent>`
// per helper, with optional provider="..." and model="...". One to four helpers, each with a
// name of its own (up to 40 characters on one line, no quotes or angle brackets) and a task; `tools` is a comma-separated
// list (left out or empty: no tools) in which every name must pass `refuse`. Any fault is an
// error the model can act on, and then no helper starts.
Result<std::vector<SubAgentTask>> parse_spawn_agents(std::string_view body, const ToolRefusal& refuse);

struct SubAgentReport {
    enum class State { Done, Error, Stopped };
    std::string name;
    State state = State::Error;
    std::string text;  // the final answer when done, else what went wrong
};

// How a helper's run ended, as its parent reads it.
SubAgentReport sub_agent_report(const std::string& name, const RunOutcome& outcome);

// "done", "error" or "stopped".
const char* sub_agent_state_name(SubAgentReport::State state);

// The tool's result: one `<agent name="..." status="...">` block per helper, in the order they
// were asked for, each answer cut to kMaxSubAgentAnswer and all of them together to
// kMaxSpawnResult (shared fairly, so every helper keeps its block), with a note where cut.
// Successful only when every helper finished with an answer.
ToolResult join_sub_agent_reports(const std::vector<SubAgentReport>& reports);

struct SpawnContext {
    const App& app;
    const AgentOptions& parent;
    std::string parent_id;
    ToolRefusal refuse;
    std::stop_token stop;
    // The run's emitter, before the parent tagged its events: each helper tags its own.
    const AgentEmitter& emit;
    // Helpers started by this run so far; their ids are "<parent id>.<number>".
    uint32_t* started;
};

// Starts the helpers the call asks for on the application's task runner and waits until every
// one has ended; their events go to `ctx.emit` one at a time.
ToolResult spawn_agents(const SpawnContext& ctx, const ToolCall& call);

}  // namespace zarn
