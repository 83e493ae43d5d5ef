#pragma once
// Starting at login: an XDG autostart entry (~/.config/autostart/zarn-desk.desktop) that starts
// the app hidden in the tray, written and removed as the setting startAtLogin says.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "config/desk_config.h"

namespace zarn {

// $XDG_CONFIG_HOME/autostart/zarn-desk.desktop, or ~/.config/... when that is unset.
std::filesystem::path autostart_entry_path(const ConfigContext& ctx);

// The entry's text for `binary` (started with --hidden).
std::string autostart_entry(const std::string& binary);

// Makes the entry match `on`: written (or rewritten when it names another program) when on,
// removed when off. Only an entry of ours is ever removed or replaced. `binary` is this
// program's path.
Result<void> apply_start_at_login(const ConfigContext& ctx, bool on, const std::string& binary);

// This program's own path (/proc/self/exe), "" when unknown.
std::string own_program_path();

}  // namespace zarn
