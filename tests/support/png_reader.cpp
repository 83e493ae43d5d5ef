/*
 * Decodes PNG bytes, raw or base64, into 8-bit RGBA with libpng's simplified reader; any failure
 * answers nullopt.
 */
#include "support/png_reader.h"

#include <png.h>

#include "common/base64.h"

namespace zarn::test {

std::optional<RgbaImage> decode_png(const std::vector<uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Set after the header is read, this makes libpng convert any colour type to four bytes per
    // pixel, which PNG_IMAGE_SIZE counts.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
    return out;
}

std::optional<RgbaImage> decode_png_base64(const std::string& text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    return decode_png(std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

}  // namespace zarn::test
