// Attached files of any bytes: never a crash, and what is accepted holds together (an image that
// decodes has the pixels its size says and no more than the limit; a PDF's text stays within
// the bound it was given, as valid UTF-8).
#include <cstdint>
#include <string_view>

#include "attachments/content_type.h"
#include "attachments/image_codec.h"
#include "attachments/pdf_text.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto type = detect_content_type(bytes, "fuzz.bin");
    if (!type) return 0;
    if (type->kind == AttachmentKind::Image) {
        for (uint32_t wanted : {0u, 1568u}) {
            auto image = decode_image(bytes, type->mime_type, wanted);
            if (!image) continue;
            const RgbaImage& pixels = image->image;
            fuzz::check(pixels.pixels.size() == size_t(pixels.width) * pixels.height * 4, "pixels match the size");
            fuzz::check(uint64_t(pixels.width) * pixels.height <= kMaxImagePixels, "within the pixel limit");
            fuzz::check(pixels.width > 0 && pixels.height > 0, "an image has pixels");
        }
    } else if (type->kind == AttachmentKind::Pdf) {
        auto text = read_pdf_text(bytes, 4096);
        if (text) {
            fuzz::check(text->text.size() <= 4096, "the text stays within its bound");
            fuzz::check(utf8_valid(text->text), "the text is valid UTF-8");
        }
    }
    return 0;
}
