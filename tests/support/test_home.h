#pragma once
// A temporary home folder for one test, removed afterwards.
#include <filesystem>
#include <string>

namespace zarn::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zarn::test
