/*
 * Registers the workflow commands on the command table. Each handler reads its arguments, calls
 * the workflow store on the App, and turns the record it gets back into the JSON answer. Update,
 * toggle and delete also stop any agent run registered under the workflow's owner name, so
 * switching a workflow off or deleting it also ends its work in progress. workflow_run is the only
 * command that returns before the work is done.
 */
#include "workflow/workflow_commands.h"

#include "agent/agent_runs.h"
#include "common/task_runner.h"
#include "context/app.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_scheduler.h"
#include "workflow/workflow_store.h"

namespace zarn {

using nlohmann::json;

namespace {

json to_result(const Workflow& workflow) {
    // Dumping and re-parsing turns the ordered record into a plain json, whose keys come out in
    // ascending order, as in workflow_list_json.
    return json::parse(workflow_to_json(workflow).dump());
}

json to_result(const std::optional<Workflow>& workflow) {
    // An unknown id, or changes that leave the record unreadable, answer null rather than an
    // error.
    return workflow ? to_result(*workflow) : json(nullptr);
}

}  // namespace

void register_workflow_commands(CommandTable& table) {
    table.add(
        "workflow_list", CommandKind::Sync,
        [](const App& app, const json&) -> Result<json> {
            return workflow_list_json(*app.workflows);
        },
        ReadsArgs::No);

    table.add("workflow_create", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
                  auto created = app.workflows->create(args);
                  if (!created) return make_error(created.error());
                  return to_result(*created);
              });

    table.add("workflow_update", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
                  json updates = json::object();
                  // Without "updates" the change set is empty: the workflow is still re-read, its
                  // next run replanned and the list saved.
                  if (args.is_object() && args.contains("updates")) updates = args["updates"];
                  const std::string id = arg_text(args, "id");
                  auto updated = app.workflows->update(id, updates);
                  if (!updated) return make_error(updated.error());
                  // Switched off: a run in progress stops with it.
                  if (*updated && !(*updated)->enabled) app.runs->stop_owned(workflow_run_owner(id));
                  return to_result(*updated);
              });

    table.add("workflow_toggle", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
                  const std::string id = arg_text(args, "id");
                  auto toggled = app.workflows->toggle(id);
                  if (!toggled) return make_error(toggled.error());
                  if (*toggled && !(*toggled)->enabled) app.runs->stop_owned(workflow_run_owner(id));
                  return to_result(*toggled);
              });

    table.add("workflow_delete", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
                  const std::string id = arg_text(args, "id");
                  // The list is saved even when no workflow had this id.
                  app.workflows->remove(id);
                  // A deleted workflow's run stops, and with it whatever command it started.
                  app.runs->stop_owned(workflow_run_owner(id));
                  return json{{"success", true}};
              });

    table.add("workflow_run", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
                  // The run goes on in the background; its progress reaches the page as
                  // workflow:update.
                  std::shared_ptr<const App> handle = app.shared_from_this();
                  // The shared handle keeps the App alive until the run ends. The id is captured
                  // by value, so the task does not refer to args.
                  app.tasks->spawn("workflow run", [handle, id = arg_text(args, "id")] {
                      run_workflow_now(*handle, id);
                  });
                  // Only says the run was started; an unknown id does nothing in the background.
                  return json{{"success", true}};
              });
}

}  // namespace zarn
