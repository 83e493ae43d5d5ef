#pragma once
// Workflow runs through the agent, and the scheduler that starts the due ones.
#include <string>

#include "context/app.h"

namespace zarn {

// The whole list as commands and events carry it (their objects keep ascending key order; only
// the file keeps the record's own order).
nlohmann::json workflow_list_json(const WorkflowStore& store);

// The owner a workflow's agent runs are registered with (AgentRuns::stop_owned).
std::string workflow_run_owner(const std::string& id);

// Emits "workflow:update" with the whole list.
void push_workflow_update(const App& app);

// Runs one workflow's prompt through the agent (mode "desk", the settings' default provider
// and model at this moment), records the outcome and tells the page. Blocks until done.
void run_workflow_now(const App& app, const std::string& id);

// The scheduler: one background task that checks every 30 seconds (the first check 30 seconds
// from now, each next one 30 seconds after the previous check's runs ended) and runs the due
// workflows strictly one after another.
void start_workflow_scheduler(const App& app);

}  // namespace zarn
