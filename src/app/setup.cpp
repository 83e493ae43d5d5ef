#include "app/setup.h"

#include "common/log.h"
#include "desktop/clipboard.h"
#include "desktop/stats_emitter.h"

namespace zarn {

void run_setup_step(App& app) {
    start_polling(app);
    if (app.shell.create_tray) {
        if (auto tray = app.shell.create_tray(); !tray) log_line("tray setup failed: " + tray.error());
    }
    if (app.shell.register_hotkey) {
        const std::string hotkey = app.state->config_snapshot().globalHotkey;
        HotkeyOutcome outcome = app.shell.register_hotkey(hotkey);
        if (outcome.status == HotkeyOutcome::Status::ParseFailed)
            log_line("failed to parse hotkey " + hotkey + ": " + outcome.error);
        else if (outcome.status == HotkeyOutcome::Status::RegisterFailed)
            log_line("failed to register global hotkey " + hotkey + ": " + outcome.error);
    }
    start_stats_emitter(app);
}

}  // namespace zarn
