#pragma once
// Opening applications, files, folders and URLs the way the desktop does.
#include <string>

#include "common/result.h"

namespace zarn {

// Starts the installed application whose name matches (ignoring case); otherwise opens `name`
// as a file, folder or URL with the desktop's default handler. The name is never read as a
// command-line option.
Result<void> launch_application(const std::string& name);

}  // namespace zarn
