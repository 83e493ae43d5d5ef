#pragma once
// Reading the image formats that can be attached (PNG, JPEG, WebP, and the first frame of a GIF
// or an animated WebP) into RGBA pixels, and writing JPEG. PNG writing and resampling are the
// screen capture's (desktop/screen_capture.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/screen_capture.h"
#include "platform/screen.h"

namespace zarn {

// Images with more pixels than this are refused before their pixels are allocated: a small file
// can claim an enormous canvas.
constexpr uint64_t kMaxImagePixels = 100'000'000;

struct DecodedImage {
    RgbaImage image;
    // The picture's own size, upright, before any reduction while reading.
    uint32_t width = 0;
    uint32_t height = 0;
    bool has_alpha = false;
    // True when the pixels were turned or mirrored to stand upright.
    bool reoriented = false;
};

// Decodes `bytes` of `mime_type` (as detect_content_type answered it). A JPEG is read at the
// smallest of its built-in reductions whose long side is still at least `min_long_side` (0
// reads it whole), which is most of the work saved for a large photo. A JPEG's EXIF orientation
// is applied, so the image is upright as cameras and viewers show it.
Result<DecodedImage> decode_image(std::string_view bytes, const std::string& mime_type, uint32_t min_long_side = 0);

// Baseline JPEG of the colour channels (alpha is dropped), at `quality` 1..100.
Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

// The size whose long side is at most `max_long_side`, keeping the aspect ratio; no side below 1.
ImageSize fit_long_side(uint32_t width, uint32_t height, uint32_t max_long_side);

}  // namespace zarn
