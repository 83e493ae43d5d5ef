// system_clipboard_read, system_clipboard_write, system_clipboard_history.
#include "desktop/clipboard.h"
#include "desktop/desktop_commands.h"
#include "desktop/clipboard_history.h"

namespace zarn {

using nlohmann::json;

void register_clipboard_commands(CommandTable& table) {
    table.add(
        "system_clipboard_read", CommandKind::Sync,
        [](const App& app, const json&) -> Result<json> {
            auto text = read_clipboard(app);
            if (!text) return make_error(text.error());
            return json{{"text", *text}};
        },
        ReadsArgs::No);

    table.add("system_clipboard_write", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
                  auto written = write_text(app, *app.clipboard, arg_text(args, "text"));
                  if (!written) return make_error(written.error());
                  return json{{"success", true}};
              });

    table.add(
        "system_clipboard_history", CommandKind::Sync,
        [](const App& app, const json&) -> Result<json> {
            std::deque<ClipboardEntry> copy;
            {
                std::lock_guard<std::mutex> lock(app.clipboard->history_mutex);
                copy = app.clipboard->history;
            }
            json entries = json::array();
            for (const auto& e : copy) entries.push_back(to_json(e));
            return json{{"entries", std::move(entries)}};
        },
        ReadsArgs::No);
}

}  // namespace zarn
