#pragma once
// Screen capture for the model and the page: one display, at most 1280 pixels wide, as base64
// PNG text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/screen.h"

namespace zarn {

struct ScreenCapture {
    std::string image_base64;  // a PNG file, standard base64 with padding
    std::string display_id;    // decimal
    uint32_t width = 0;
    uint32_t height = 0;
};

constexpr uint32_t kMaxCaptureWidth = 1280;

struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The size an image of `w` x `h` is handed on at: unchanged up to 1280 wide; wider images fit
// inside 1280 x round(h * 1280 / w) keeping their aspect ratio, no side below 1.
ImageSize capture_target_size(uint32_t w, uint32_t h);

// The display a capture uses: the one whose decimal id equals `id`, or without an id the first
// primary one; failing that the first listed. `displays` must not be empty.
const DisplayInfo& choose_display(const std::vector<DisplayInfo>& displays,
                                  const std::optional<std::string>& id);

// Lanczos resampling with a window of 3 (separable, weights normalised per output pixel).
RgbaImage resize_lanczos3(const RgbaImage& image, uint32_t width, uint32_t height);

// PNG with fast compression and adaptive row filtering.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

// Scale, encode and base64 an already captured frame.
Result<ScreenCapture> encode_capture(const RgbaImage& frame, const std::string& display_id);

// Captures one display (the primary one without an id).
Result<ScreenCapture> capture_screen(const std::optional<std::string>& display_id = std::nullopt);

}  // namespace zarn
