/*
 * Registers the sandbox_status command, which reports the mechanism that confines commands or the
 * problem preventing one, whether the network can be closed, the folders a workspace sandbox makes
 * writable by default, and whether trials run.
 */
#include "tools/sandbox_commands.h"

#include "config/settings_store.h"
#include "context/app.h"
#include "platform/sandbox.h"
#include "tools/command_sandbox.h"
#include "tools/dispatcher.h"
#include "tools/sandbox_trial.h"

namespace zarn {

using nlohmann::json;

void register_sandbox_commands(CommandTable& table) {
    // Async: the first answer probes trials by running one, which takes a moment.
    table.add("sandbox_status", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        const auto mechanism = sandbox_mechanism();
        // Starts from the current settings but forces the workspace level and drops any extra
        // writable folders, so defaultWritable lists only what that level grants by itself.
        DeskConfig defaults = app.settings->snapshot();
        defaults.commandSandbox = "workspace";
        defaults.sandboxWritableFolders.clear();
        const auto sandbox = command_sandbox(defaults, current_working_directory(), "", "");
        const auto trial = trial_available();
        return json{{"mechanism", mechanism ? json(*mechanism) : json(nullptr)},
                    {"problem", mechanism ? json(nullptr) : json(mechanism.error())},
                    {"networkClosable", landlock_abi() >= 4},
                    {"defaultWritable", sandbox ? sandbox->policy.writable : std::vector<std::string>{}},
                    {"trialAvailable", static_cast<bool>(trial)},
                    {"trialProblem", trial ? json(nullptr) : json(trial.error())}};
    }, ReadsArgs::No);
}

}  // namespace zarn
