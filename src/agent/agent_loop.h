#pragma once
// The agent loop: stream the model's answer, show it, run the tool calls written in it, feed the
// results back, and repeat until the model answers without tools, the iteration limit is
// reached, the user stops the run, or an error occurs.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_runs.h"
#include "bus/command_table.h"
#include "client/chat_types.h"
#include "common/result.h"
#include "context/app.h"
#include "history/history_recorder.h"

namespace zarn {

// A helper agent's place in its parent's run (see agent/sub_agents.h): who started it, its
// name, and the only tools it may call.
struct SubAgentScope {
    std::string parent_id;
    std::string name;
    std::vector<std::string> tools;
};

struct AgentOptions {
    std::string message;
    std::string mode;
    std::string provider;
    std::string model;
    std::vector<ChatMessage> existing_messages;
    std::optional<std::string> image_base64;
    // The message's content as the model gets it when it carries attachments (see
    // attachments/message_content.h), and the records of those attachments for the history.
    std::optional<nlohmann::json> content;
    nlohmann::json attachment_records = nlohmann::json::array();
    // A run nobody watches (a workflow): it cannot ask the user for approvals.
    bool unattended = false;
    // The recorded conversation this message continues; empty starts a new one.
    std::string conversation_id;
    // Turns the page added to the conversation since it was last recorded (a tool server's
    // prompt): recorded ahead of the message. The model gets them with the existing messages.
    std::vector<PriorTurn> prior_turns;
    // A recorded message of that conversation this run answers (again): the user's message is
    // not recorded a second time, and the answer goes under it beside earlier answers. 0: none.
    int64_t answering = 0;
    // The id the run's events carry as "agentId"; empty: the run makes one up.
    std::string agent_id;
    // Set for a helper started by spawn_agents.
    std::optional<SubAgentScope> sub_agent;
};

// How a run ended, for a caller that waits on it.
struct RunOutcome {
    enum class End { Done, Error, Stopped, Limit };
    End end = End::Stopped;
    std::string answer;  // the visible text of the run's last answer
    std::string error;   // Error and Limit: what went wrong
};

// Receives each event of a run: its type and its payload object.
using AgentEmitter = std::function<void(const std::string& type, const nlohmann::json& payload)>;

// Runs the agent. Every event's payload carries the run's "agentId"; a helper's events also
// carry "parentAgentId" and "agentName", and a helper's run begins with "subagent_start" (its
// task, tools, provider and model) and ends with "subagent_end" (its state "done", "error" or
// "stopped", the error, and "durationMs"). The plan goes out as "plan" ({"steps": [...]}).
RunOutcome run_loop(const AgentOptions& options, const App& app, const std::stop_token& stop,
                    const AgentEmitter& emit);

// Starts a run on its own task, registered with `ticket` until it ends; every event goes to the
// page as "agent:event", except the plan, which is an event of its own: "agent:plan". Only the
// run's own events are recorded in the history; its helpers' reach the page alone.
void run_and_emit(std::shared_ptr<const App> app, AgentOptions options, RunTicket ticket);

// A run without the page, with the settings' default provider and model: the visible text,
// trimmed, or the run's error text ("Stopped" when the application quit or its owner stopped it
// meanwhile). `owner` registers the run for AgentRuns::stop_owned.
Result<std::string> run_prompt_to_completion(const App& app, const std::string& prompt,
                                             const std::string& mode, const std::string& owner = {});

// agent_start, agent_regenerate, agent_stop, agent_approve, agent_get_modes, and
// history_edit_message (whose "Save and regenerate" starts a run).
void register_agent_commands(CommandTable& table);

}  // namespace zarn
