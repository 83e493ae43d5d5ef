// system_stats, system_processes, system_active_window.
#include "context/app.h"
#include "desktop/desktop_commands.h"
#include "desktop/system_info.h"

namespace zarn {

using nlohmann::json;

// Adds three commands; none of them reads its arguments.
void register_system_commands(CommandTable& table) {
    table.add(
        "system_stats", CommandKind::Sync,
        [](const App& app, const json&) -> Result<json> {
            // The sampler's lock covers this sampling, so this command and the periodic emitter
            // never interleave their CPU baselines.
            return to_json(app.stats_sampler->get_stats());
        },
        ReadsArgs::No);

    table.add(
        "system_processes", CommandKind::Sync,
        [](const App& app, const json&) -> Result<json> {
            json list = json::array();
            // Each call also resets the per-process baselines, so a process's CPU figure covers
            // only the time since the most recent process refresh by anyone.
            for (const auto& p : app.stats_sampler->get_processes())
                list.push_back(to_json(p));
            return json{{"processes", std::move(list)}};
        },
        ReadsArgs::No);

    table.add(
        "system_active_window", CommandKind::Sync,
        [](const App&, const json&) -> Result<json> {
            auto window = get_active_window();
            // A failed window query comes back as the command's error.
            if (!window) return make_error(window.error());
            return to_json(*window);
        },
        ReadsArgs::No);
}

}  // namespace zarn
