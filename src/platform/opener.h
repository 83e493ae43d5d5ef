#pragma once
#include <string>

#include "common/result.h"

namespace zarn {

// Opens a URL in the user's default browser (or the desktop's handler for its scheme).
Result<void> open_url_in_browser(const std::string& url);

}  // namespace zarn
