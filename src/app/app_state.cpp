/*
 * Keeps the settings record behind its own mutex and runs settings changes one at a time. The
 * writer lock covers the write and the reload, so a change always starts from the latest settings.
 */
#include "app/app_state.h"

namespace zarn {

AppState::AppState(ConfigContext ctx) : config_ctx(std::move(ctx)), config_(load_config(config_ctx)) {}

DeskConfig AppState::config_snapshot() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_;
}

void AppState::replace_config(DeskConfig config) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = std::move(config);
}

Result<void> AppState::change_settings(
    const std::function<Result<DeskConfig>(const DeskConfig&)>& write) {
    std::lock_guard<std::mutex> writer(settings_write_mutex_);
    auto written = write(config_snapshot());
    if (!written) return make_error(written.error());
    // Reloads from the file instead of using write's returned record.
    replace_config(load_config(config_ctx));
    return ok_result();
}

}  // namespace zarn
