#pragma once
// "Try in a sandbox" on an approval card: the command runs as a trial, the card shows what it
// would change, and the user applies the changes or discards them. What the model reads comes
// only after that choice.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "tools/dispatcher.h"

namespace zarn {

// Whether an approval request for `call` offers a trial: execute_command, where trials can run.
bool trial_offered(const ToolCall& call);

// Runs `call` as a trial for the approval request `request_id`, sends "trial_result" with the
// changes and a new request id that takes "apply" or "discard", and waits for the answer. The
// result the model reads; nullopt when the run was stopped while waiting (nothing is applied).
std::optional<ToolResult> run_command_trial(const App& app, const ToolContext& ctx, const ToolCall& call,
                                            const std::string& request_id, const AgentEmitter& emit,
                                            const std::stop_token& stop);

// The folders a trial may keep its layers in, the first usable one taken.
std::vector<std::string> trial_scratch_bases(const App& app);

}  // namespace zarn
