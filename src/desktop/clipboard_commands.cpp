// system_clipboard_read, system_clipboard_write, system_clipboard_history.
#include "desktop/clipboard.h"
#include "desktop/desktop_commands.h"

namespace zarn {

using nlohmann::json;

void register_clipboard_commands(CommandTable& table) {
    table.add(
        "system_clipboard_read", CommandKind::Sync,
        [](App& app, const json&) -> Result<json> {
            return json{{"text", read_text(app)}};
        },
        ReadsArgs::No);

    table.add("system_clipboard_write", CommandKind::Sync,
              [](App& app, const json& args) -> Result<json> {
                  write_text(app, *app.state, arg_text(args, "text"));
                  return json{{"success", true}};
              });

    table.add(
        "system_clipboard_history", CommandKind::Sync,
        [](App& app, const json&) -> Result<json> {
            std::deque<ClipboardEntry> copy;
            {
                std::lock_guard<std::mutex> lock(app.state->clipboard_history_mutex);
                copy = app.state->clipboard_history;
            }
            json entries = json::array();
            for (const auto& e : copy) entries.push_back(to_json(e));
            return json{{"entries", std::move(entries)}};
        },
        ReadsArgs::No);
}

}  // namespace zarn
