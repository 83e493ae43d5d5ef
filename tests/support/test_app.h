#pragma once
// An application handle for in-process tests: settings under `home`, secrets in memory, no
// shell facilities (tests install the ones they need).
#include <filesystem>
#include <memory>

#include "app/app_state.h"

namespace zarn::test {

std::shared_ptr<App> make_test_app(const std::filesystem::path& home);

}  // namespace zarn::test
