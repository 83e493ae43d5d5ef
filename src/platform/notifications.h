#pragma once
#include <string>

#include "common/result.h"

namespace zarn {

// Shows a desktop notification through the session's notification service.
Result<void> send_desktop_notification(const std::string& title, const std::string& body);

}  // namespace zarn
