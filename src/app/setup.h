#pragma once
#include "context/app.h"

namespace zarn {

// The setup step: loads the workflows and starts what needs a running shell (background tasks,
// tray, hotkey). It always succeeds; failures inside it are logged and start-up goes on.
void run_setup_step(const App& app);

}  // namespace zarn
