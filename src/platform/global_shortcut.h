#pragma once
// One key combination grabbed for the whole desktop session.
#include <functional>
#include <string>

#include "common/result.h"

namespace zarn {

enum ShortcutModifier : unsigned {
    kShortcutShift = 1,
    kShortcutControl = 2,
    kShortcutAlt = 4,
    kShortcutSuper = 8,
};

// Grabs `key` (an X keysym name such as "space" or "F5") with the given ShortcutModifier bits,
// also while Num Lock or Caps Lock are on; `on_press` runs on the main loop's thread at every
// press. A second call replaces the first grab. Fails with a text the log can carry.
Result<void> grab_global_shortcut(const std::string& key, unsigned modifiers,
                                  std::function<void()> on_press);

}  // namespace zarn
