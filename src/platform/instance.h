#pragma once
// One running instance per user session. A second launch hands its deep links (or just an
// activation) to the running instance over the session bus and exits.
#include <functional>
#include <string>
#include <vector>

namespace zarn {

enum class InstanceRole {
    Primary,     // this process is the running instance
    Remote,      // another instance runs; the URLs were handed to it
    Standalone,  // no session bus: this process runs on its own
};

struct InstanceCallbacks {
    std::function<void(const std::vector<std::string>& urls)> on_open;  // main thread
    std::function<void()> on_activate;                                   // main thread
};

// Claims the application id. Every callback of the primary instance runs on the main loop. When
// another instance runs, a non-empty `action` (see add_instance_action) is activated there
// instead of handing over the URLs or an activation.
InstanceRole claim_single_instance(const std::string& app_id, const std::vector<std::string>& urls,
                                   InstanceCallbacks callbacks, const std::string& action = "");

// Exposes `fn` as the application action `name` on the session bus (org.gtk.Actions), so the
// desktop and scripts can reach the tray's menu entries. Does nothing without a primary instance.
void add_instance_action(const std::string& name, std::function<void()> fn);

}  // namespace zarn
