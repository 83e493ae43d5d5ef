#pragma once
// PNG decoding for tests that check what the screen tools produced.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/screen_capture.h"

namespace zarn::test {

// Decodes PNG bytes into 8-bit RGBA with libpng's simplified reader; nullopt when they are not
// a readable PNG.
std::optional<RgbaImage> decode_png(const std::vector<uint8_t>& bytes);
std::optional<RgbaImage> decode_png_base64(const std::string& text);

}  // namespace zarn::test
