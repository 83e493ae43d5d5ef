#include "workflow/workflow_scheduler.h"

#include <chrono>

#include "agent/agent_loop.h"
#include "common/task_runner.h"
#include "workflow/workflow_runs.h"
#include "workflow/workflow_store.h"

namespace zarn {

namespace {

// The agent's prompt-to-completion path; nothing goes to the page's conversation.
WorkflowPromptRunner agent_runner(const App& app) {
    return [&app](const std::string& id, const std::string& prompt) {
        return run_prompt_to_completion(app, prompt, "desk", workflow_run_owner(id));
    };
}

}  // namespace

std::string workflow_run_owner(const std::string& id) { return "workflow:" + id; }

nlohmann::json workflow_list_json(const WorkflowStore& store) {
    return nlohmann::json::parse(store.list_json().dump());
}

void push_workflow_update(const App& app) {
    app.emit("workflow:update", workflow_list_json(*app.workflows));
}

void run_workflow_now(const App& app, const std::string& id) {
    run_workflow(*app.workflows, id, agent_runner(app), [&app] { push_workflow_update(app); });
}

void start_workflow_scheduler(const App& app) {
    if (!app.tasks) return;
    std::weak_ptr<const App> weak = app.shared_from_this();
    TaskRunner* tasks = app.tasks.get();
    tasks->spawn("workflow scheduler", [weak, tasks](std::stop_token token) {
        using namespace std::chrono_literals;
        // Sleeping after each pass (rather than on a fixed beat) counts the 30 seconds from the
        // end of the last run, and a long run delays the next check.
        while (tasks->sleep_for(30s, token)) {
            auto app = weak.lock();
            if (!app) return;
            run_guarded("workflow scheduler pass", [&] {
                run_due_workflows(*app->workflows, agent_runner(*app),
                                  [&] { push_workflow_update(*app); });
            });
        }
    });
}

}  // namespace zarn
