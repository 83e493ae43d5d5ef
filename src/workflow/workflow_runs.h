#pragma once
// Running workflows: one run, and one pass of the scheduler over the workflows that are due.
// These hold no lock of their own and never hold the store's while the prompt runs, so the
// store stays usable during a long run; several runs may go on at once from different threads.
#include <functional>
#include <string>

#include "common/result.h"
#include "workflow/workflow_store.h"

namespace zarn {

// Answers the agent's final text for a workflow's prompt, or the error to record.
using WorkflowPromptRunner =
    std::function<Result<std::string>(const std::string& workflow_id, const std::string& prompt)>;

// Runs one workflow: marks it running, tells the page (push_update), runs its prompt, records
// the outcome, saves, and tells the page again. An unknown id does nothing at all. A workflow
// removed while it runs is not recorded, but the file is still written and the page still told.
void run_workflow(WorkflowStore& store, const std::string& id,
                  const WorkflowPromptRunner& run_prompt, const std::function<void()>& push_update);

// One scheduler pass: runs every due workflow in list order, one after another.
void run_due_workflows(WorkflowStore& store, const WorkflowPromptRunner& run_prompt,
                       const std::function<void()>& push_update);

}  // namespace zarn
