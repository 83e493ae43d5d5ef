#pragma once
// Global shortcut texts such as "Alt+Space" or "Ctrl+Shift+S": "+"-joined modifier names
// followed by one key name, compared without regard to case.
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/global_shortcut.h"

namespace zarn {

struct Hotkey {
    unsigned modifiers = 0;  // ShortcutModifier bits
    // The key as an X keysym name ("space", "s", "F5", "Return").
    std::string key;
    bool operator==(const Hotkey&) const = default;
};

Result<Hotkey> parse_hotkey(std::string_view text);

}  // namespace zarn
