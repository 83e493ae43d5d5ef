#pragma once
// The composition root's builder: one application handle with every area's state.
#include <memory>

#include "config/desk_config.h"
#include "context/app.h"

namespace zarn {

// Builds the application over `settings` (loaded once by the caller from `ctx`) and `shell`.
// The handle is complete when this returns; the caller shares it only after that.
std::shared_ptr<App> make_app(ConfigContext ctx, DeskConfig settings, Shell shell);

// Ends everything the application started, within about two seconds: every agent and workflow
// run is told to stop, every child process group is ended and every task joined. Answers how
// many tasks did not end in time.
size_t shut_down(const App& app);

}  // namespace zarn
