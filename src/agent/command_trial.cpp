/*
 * Runs an execute_command call as a sandboxed trial, shows the user what it changed and then
 * applies or drops those changes. run_command_trial runs the trial, opens a second approval
 * request that offers only Apply and Discard, sends "trial_result" and waits for that answer;
 * apply_trial follows only on Apply, and discard_trial runs on every path after a successful
 * trial. trial_scratch_bases lists the folders the trial may keep its layers in.
 */
#include "agent/command_trial.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/approvals.h"
#include "common/utf8.h"
#include "config/settings_store.h"
#include "tools/sandbox_trial.h"

namespace zarn {

using nlohmann::json;

bool trial_offered(const ToolCall& call) { return call.name == "execute_command" && trial_available(); }

// Candidates in order: a "trials" folder in the config dir when settings exist, the runtime dir
// when XDG_RUNTIME_DIR is set and non-empty, then per-user folders in /var/tmp and /dev/shm named
// by the uid.
std::vector<std::string> trial_scratch_bases(const App& app) {
    std::vector<std::string> bases;
    if (app.settings) bases.push_back((config_dir(app.settings->context()) / "trials").string());
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        bases.push_back(std::string(runtime) + "/zarn-trials");
    bases.push_back("/var/tmp/zarn-trials-" + std::to_string(getuid()));
    bases.push_back("/dev/shm/zarn-trials-" + std::to_string(getuid()));
    return bases;
}

std::optional<ToolResult> run_command_trial(const App& app, const ToolContext& ctx, const ToolCall& call,
                                            const std::string& request_id, const AgentEmitter& emit,
                                            const std::stop_token& stop) {
    // With the sandbox off, the trial still confines what it writes: outside the writable folders
    // nothing may change, since nothing there would be kept aside.
    const CommandLimits limits =
        command_limits_for(ctx, call, ctx.settings.commandSandbox == "off" ? "workspace" : "");
    // As with approval_key, a missing or empty "command" parameter falls back to the bare "_body"
    // text.
    const auto params = call.params.find("command");
    std::string command = params != call.params.end() ? params->second : std::string();
    if (command.empty())
        if (auto body = call.params.find("_body"); body != call.params.end()) command = body->second;
    auto trial = run_trial(command, ctx.working_directory, *limits.sandbox, limits, trial_scratch_bases(app));
    // When the trial itself fails, the card hears the error, the command is never run outside the
    // sandbox, and no second request is opened.
    if (!trial) {
        emit("trial_result", json{{"requestId", request_id}, {"error", trial.error()}});
        return err("The command was not run: its trial in a sandbox failed (" + trial.error() + ")");
    }
    // Because only these two are offered, decide rejects Once, Always or Deny sent to this id.
    const std::vector<ApprovalDecision> choices{ApprovalDecision::Apply, ApprovalDecision::Discard};
    const std::string id = app.approvals->open(choices);
    json payload{{"id", id},
                 {"requestId", request_id},
                 {"changes", trial_changes_json(*trial)},
                 {"changeCount", trial->changes.size()},
                 {"closed", trial->closed},
                 {"success", trial->result.success},
                 {"output", std::string(utf8_prefix(trial->result.output, 4000))}};
    if (trial->result.error) payload["error"] = *trial->result.error;
    emit("trial_result", payload);
    // A stop while waiting leaves result empty, so nothing is applied and the layers are still
    // discarded below.
    const auto answer = app.approvals->wait(id, stop);
    std::optional<ToolResult> result;
    if (answer) {
        // The answer builds on the trial's own output and success, which the model then reads.
        result = trial->result;
        std::string note;
        if (answer->decision == ApprovalDecision::Apply) {
            auto applied = apply_trial(*trial);
            if (applied) {
                note = "[The command ran in a sandboxed trial; the user applied its " + std::to_string(*applied) +
                       " change" + (*applied == 1 ? "" : "s") + " to the real files.]";
            } else {
                // A failed apply keeps the trial's output but marks the call failed with the
                // reason.
                result->success = false;
                result->error = "The changes were not applied: " + applied.error();
            }
            emit("trial_applied", json{{"requestId", request_id},
                                       {"applied", applied ? json(*applied) : json(nullptr)},
                                       {"error", applied ? json(nullptr) : json(applied.error())}});
        } else {
            // Any answer other than Apply (here Discard) counts as a failure, so the model learns
            // that nothing changed.
            result->success = false;
            result->error = "The user discarded this command's changes after trying it in a sandbox; no file was changed.";
        }
        // The note is joined by a newline only after non-empty output; one change reads "1
        // change", three read "3 changes".
        if (!note.empty()) result->output += (result->output.empty() ? "" : "\n") + note;
    }
    discard_trial(*trial);
    return result;
}

}  // namespace zarn
