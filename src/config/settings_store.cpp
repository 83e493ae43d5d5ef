#include "config/settings_store.h"

namespace zarn {

SettingsStore::SettingsStore(ConfigContext ctx, DeskConfig initial)
    : ctx_(std::move(ctx)), config_(std::move(initial)) {}

DeskConfig SettingsStore::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

Result<void> SettingsStore::change(
    const std::function<Result<DeskConfig>(const DeskConfig&)>& write) {
    std::lock_guard<std::mutex> writer(writer_);
    auto written = write(snapshot());
    if (!written) return make_error(written.error());
    DeskConfig reloaded = load_config(ctx_);
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(reloaded);
    return ok_result();
}

}  // namespace zarn
