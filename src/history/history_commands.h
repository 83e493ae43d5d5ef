#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bus/command_table.h"
#include "config/desk_config.h"
#include "common/result.h"
#include "context/app.h"

namespace zarn {

// The user's download folder: XDG_DOWNLOAD_DIR, else the one named in user-dirs.dirs, else
// ~/Downloads.
std::filesystem::path download_dir(const ConfigContext& ctx);

// Forgets the attached files that no recorded message uses any more (those added since the
// start are kept: they may be waiting in the input). Nothing goes while the history cannot say
// which are used.
void prune_attachments(const App& app);

// The conversation a command names: "id", or "conversationId".
std::string conversation_arg(const nlohmann::json& args);
// A message id argument: a whole number (or one written as text).
Result<int64_t> message_id_arg(const nlohmann::json& args, const char* name);

// history_list, history_get, history_set_leaf, history_delete, history_clear, history_export,
// history_status.
void register_history_commands(CommandTable& table);

}  // namespace zarn
