#pragma once
// The one shared application state. Each member has its own lock; no code holds one across disk
// or network work, and none holds two at once (the settings-write lock is the one exception: it
// serialises whole read-merge-write-reload cycles and briefly takes the config lock inside).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/background.h"
#include "client/core_health.h"
#include "client/http/http_client.h"
#include "common/result.h"
#include "config/desk_config.h"
#include "desktop/clipboard_history.h"
#include "desktop/system_info.h"
#include "platform/shell.h"

namespace zarn {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
    explicit AppState(ConfigContext ctx);

    // Where the settings live and how secrets and the environment are read.
    const ConfigContext config_ctx;

    // A copy of the whole settings record, taken under the config lock.
    DeskConfig config_snapshot() const;
    void replace_config(DeskConfig config);

    // Runs one settings change: `write` gets a fresh snapshot and writes the file (and the
    // credential store); on success the settings are reloaded and swapped in. Changes are
    // serialised, so concurrent writers (a command and the fact tool) never lose each other's
    // change.
    Result<void> change_settings(const std::function<Result<DeskConfig>(const DeskConfig&)>& write);

    // The one HTTP client for every outside request. It is thread-safe itself, so it has no
    // lock here.
    http::HttpClient client;

    // The core service's last health check (it carries its own lock).
    CoreHealthCache core_health;

    // The stop flag of the run most recently started by agent_start.
    std::mutex current_run_mutex;
    StopFlag current_run;

    // The system statistics sampler (it carries its own lock).
    SysInfoState stats_sampler;

    // What the user copied, newest first, at most 50 entries.
    std::mutex clipboard_history_mutex;
    std::deque<ClipboardEntry> clipboard_history;

    // The last clipboard text the poller saw or the application wrote.
    std::mutex last_clipboard_text_mutex;
    std::string last_clipboard_text;
    ClipboardWrites clipboard_writes;

    // The state value of the account login in progress.
    std::mutex pending_login_mutex;
    std::optional<std::string> pending_login_state;

private:
    mutable std::mutex config_mutex_;
    DeskConfig config_;
    std::mutex settings_write_mutex_;
};

// Everything a command handler, a tool or a background task may reach.
struct App {
    std::shared_ptr<AppState> state;
    Shell shell;
    std::shared_ptr<TaskRunner> tasks;

    void emit(const std::string& event, const nlohmann::json& payload) const {
        if (shell.emit) shell.emit(event, payload);
    }
};

}  // namespace zarn
