#include "desktop/stats_emitter.h"

#include <chrono>

namespace zarn {

void emit_stats_once(const App& app) {
    // A failed broadcast (no listener, a closed page) is of no consequence to the next one.
    try {
        app.emit("system:stats", to_json(app.state->stats_sampler.get_stats()));
    } catch (...) {
    }
}

void start_stats_emitter(App& app) {
    if (!app.tasks) return;
    // The task keeps only what it uses, not the runner that owns it.
    App handle{app.state, app.shell, nullptr};
    app.tasks->every(std::chrono::seconds(2), [handle]() { emit_stats_once(handle); });
}

}  // namespace zarn
