#pragma once
// The page's files, compiled into the binary so that it needs nothing beside it.
#include <cstddef>
#include <string_view>

namespace zarn {

struct EmbeddedAsset {
    std::string_view path;  // "index.html", "assets/index-abc.js", ...
    std::string_view mime;
    std::string_view data;
};

// nullptr when there is no such file.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

}  // namespace zarn
