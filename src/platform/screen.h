#pragma once
// The screen-capture seam: the displays with their ids, and one display's pixels.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct DisplayInfo {
    uint32_t id = 0;
    std::string name;
    bool primary = false;
};

// 8-bit RGBA, rows packed without padding.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// The displays in the window system's order; empty when there is no display to ask.
Result<std::vector<DisplayInfo>> list_displays();
// The whole display at the pixel resolution the window system holds it in.
Result<RgbaImage> capture_display(uint32_t id);

}  // namespace zarn
