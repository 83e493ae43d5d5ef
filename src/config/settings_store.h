#pragma once
// The settings as the running program holds them: the last loaded DeskConfig behind one lock,
// and the one path by which settings change (write the file, reload it whole, swap it in).
#include <functional>
#include <mutex>

#include "common/result.h"
#include "config/desk_config.h"

namespace zarn {

class SettingsStore {
  public:
    // `initial` is the record loaded at start-up from `ctx` (loaded once, by the caller).
    SettingsStore(ConfigContext ctx, DeskConfig initial);

    // Where the settings live and how secrets and the environment are read.
    const ConfigContext& context() const { return ctx_; }

    // A copy of the whole settings record, taken under the lock. Every reader works on one.
    DeskConfig snapshot() const;

    // Runs one settings change: `write` gets a fresh snapshot and writes the file (and the
    // credential store); on success the settings are reloaded and swapped in. Changes are
    // serialised, so concurrent writers (a command and the fact tool) never lose each other's
    // change. The record's lock is never held while `write` or the reload touch the disk.
    Result<void> change(const std::function<Result<DeskConfig>(const DeskConfig&)>& write);

  private:
    const ConfigContext ctx_;
    mutable std::mutex mutex_;
    DeskConfig config_;
    std::mutex writer_;
};

}  // namespace zarn
