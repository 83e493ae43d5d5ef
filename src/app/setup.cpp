#include "app/setup.h"

#include "common/log.h"
#include "common/task_runner.h"
#include "config/settings_store.h"
#include "desktop/clipboard.h"
#include "desktop/desktop_facts.h"
#include "desktop/stats_emitter.h"
#include "history/history_commands.h"
#include "knowledge/knowledge_index.h"
#include "mcp/mcp_manager.h"
#include "workflow/workflow_scheduler.h"
#include "workflow/workflow_store.h"

namespace zarn {

void run_setup_step(const App& app) {
    install_desktop_listener(app);
    app.workflows->load();
    // Servers connect in the background; the application never waits for them.
    if (app.mcp) app.mcp->start();
    // The knowledge folders are brought up to date in the background, at the lowest priority.
    if (app.knowledge)
        if (auto started = app.knowledge->start(); !started) log_line("knowledge: " + started.error());
    start_polling(app);
    start_workflow_scheduler(app);
    if (app.shell.create_tray) {
        if (auto tray = app.shell.create_tray(); !tray)
            log_line("tray setup failed: " + tray.error());
    }
    if (app.shell.register_hotkey) {
        const std::string hotkey = app.settings->snapshot().globalHotkey;
        HotkeyOutcome outcome = app.shell.register_hotkey(hotkey);
        if (outcome.status == HotkeyOutcome::Status::ParseFailed)
            log_line("failed to parse hotkey " + hotkey + ": " + outcome.error);
        else if (outcome.status == HotkeyOutcome::Status::RegisterFailed)
            log_line("failed to register global hotkey " + hotkey + ": " + outcome.error);
    }
    start_stats_emitter(app);
    // Attachments of conversations deleted while the application was not running, or of
    // messages sent while the history was off, go now.
    app.tasks->spawn("attachment cleanup", [shared = app.shared_from_this()] { prune_attachments(*shared); });
}

}  // namespace zarn
