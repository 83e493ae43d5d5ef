#pragma once
// A connection to the session bus that belongs to one call, with a main context of its own made
// this thread's default while it lives: the answers and calls back the call waits for are served
// only where it waits, whatever thread that is, and never past its deadline.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace zarn {

class PrivateBus {
public:
    // `peer` names what the connection is for in the error ("The desktop portal", "KWin").
    static Result<std::unique_ptr<PrivateBus>> open(const std::string& peer);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    GDBusConnection* connection() const { return bus_; }
    // Serves what has arrived, or waits a moment when nothing has.
    void pump();

private:
    PrivateBus() = default;
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace zarn
