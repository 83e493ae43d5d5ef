#include "workflow/workflow_runs.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/unicode_text.h"

namespace zarn {

void run_workflow(WorkflowStore& store, const std::string& id,
                  const WorkflowPromptRunner& run_prompt,
                  const std::function<void()>& push_update) {
    const std::optional<std::string> prompt = store.start_run(id);
    if (!prompt) return;
    if (push_update) push_update();

    bool success = false;
    std::string output;
    // The run is the agent's business and may fail in any way; whatever happens, the workflow
    // must leave "running" and the failure must be shown to the user rather than escape.
    try {
        Result<std::string> result = run_prompt(id, *prompt);
        success = result.ok();
        output = success ? std::string(trim_unicode_space(result.value())) : result.error();
    } catch (const std::exception& e) {
        output = e.what();
    } catch (...) {
        output = "The workflow run failed with an unknown error.";
    }

    store.set_result(id, success, output);
    store.persist();
    if (push_update) push_update();
}

void run_due_workflows(WorkflowStore& store, const WorkflowPromptRunner& run_prompt,
                       const std::function<void()>& push_update) {
    std::vector<std::string> done;
    for (const std::string& id : store.due_ids()) {
        // Two records with one id (only possible in a hand-edited file) would both name the
        // first of them; running that one twice in one pass helps nobody.
        if (std::find(done.begin(), done.end(), id) != done.end()) continue;
        done.push_back(id);
        run_workflow(store, id, run_prompt, push_update);
    }
}

}  // namespace zarn
