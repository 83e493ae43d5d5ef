#pragma once
#include "app/app_state.h"

namespace zarn {

// The setup step: starts what needs a running shell (background tasks, tray, hotkey).
// It always succeeds; failures inside it are logged and start-up goes on.
void run_setup_step(App& app);

}  // namespace zarn
