#pragma once
#include "common/result.h"

namespace zarn {

struct App;

// The tray icon and its menu: "Show / Hide  (Alt+Space)", "Mini Mode", a separator and
// "Quit Zarn Vezu".
Result<void> create_tray(const App& app);

}  // namespace zarn
