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
#include "context/app.h"
#include "bus/command_table.h"
#include "client/chat_types.h"
#include "common/result.h"

namespace zarn {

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
    // A recorded message of that conversation this run answers (again): the user's message is
    // not recorded a second time, and the answer goes under it beside earlier answers. 0: none.
    int64_t answering = 0;
};

// Receives each event of a run: its type and its payload object.
using AgentEmitter = std::function<void(const std::string& type, const nlohmann::json& payload)>;

void run_loop(const AgentOptions& options, const App& app, const std::stop_token& stop,
              const AgentEmitter& emit);

// Starts a run on its own task, registered with `ticket` until it ends; every event goes to the
// page as "agent:event".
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
