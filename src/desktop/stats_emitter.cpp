#include "desktop/stats_emitter.h"

#include <chrono>

#include "common/task_runner.h"
#include "desktop/system_info.h"

namespace zarn {

void emit_stats_once(const App& app) {
    // A failed broadcast (no listener, a closed page) is of no consequence to the next one.
    try {
        app.emit("system:stats", to_json(app.stats_sampler->get_stats()));
    } catch (...) {
    }
}

void start_stats_emitter(const App& app) {
    if (!app.tasks) return;
    std::weak_ptr<const App> weak = app.shared_from_this();
    app.tasks->every("statistics emitter", std::chrono::seconds(2), [weak] {
        if (auto handle = weak.lock()) emit_stats_once(*handle);
    });
}

}  // namespace zarn
