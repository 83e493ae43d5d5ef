#pragma once
#include <filesystem>

#include "bus/command_table.h"
#include "config/desk_config.h"

namespace zarn {

// The user's download folder: XDG_DOWNLOAD_DIR, else the one named in user-dirs.dirs, else
// ~/Downloads.
std::filesystem::path download_dir(const ConfigContext& ctx);

// history_list, history_get, history_delete, history_clear, history_export, history_status.
void register_history_commands(CommandTable& table);

}  // namespace zarn
