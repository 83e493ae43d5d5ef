/*
 * A directory made with mkdtemp under the system temp folder, removed with its contents when
 * destroyed.
 */
#include "support/test_home.h"

#include <cstdlib>
#include <stdexcept>

namespace zarn::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zarn::test
