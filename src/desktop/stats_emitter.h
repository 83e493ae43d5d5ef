#pragma once
#include "context/app.h"

namespace zarn {

// Starts the statistics emitter on the task runner: every two seconds, the first time two
// seconds from now, it samples the statistics and broadcasts them as "system:stats".
void start_stats_emitter(const App& app);

// One emission (the emitter's step).
void emit_stats_once(const App& app);

}  // namespace zarn
