#pragma once
#include <filesystem>

#include "bus/command_table.h"
#include "config/desk_config.h"
#include "context/app.h"

namespace zarn {

// The user's download folder: XDG_DOWNLOAD_DIR, else the one named in user-dirs.dirs, else
// ~/Downloads.
std::filesystem::path download_dir(const ConfigContext& ctx);

// Forgets the attached files that no recorded message uses any more (those added since the
// start are kept: they may be waiting in the input). Nothing goes while the history cannot say
// which are used.
void prune_attachments(const App& app);

// history_list, history_get, history_delete, history_clear, history_export, history_status.
void register_history_commands(CommandTable& table);

}  // namespace zarn
