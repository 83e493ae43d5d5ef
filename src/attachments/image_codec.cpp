/*
 * Turns the bytes of a PNG, JPEG, WebP or GIF into 8-bit RGBA pixels through libpng, libjpeg,
 * libwebp and giflib, and writes RGBA pixels back out as JPEG. decode_image picks one decoder by
 * media type. Each decoder checks the picture's size with fits before it allocates any pixels, and
 * reports damage in words a user can read. Only JPEG is read at reduced size toward min_long_side
 * and turned by its EXIF orientation, so its DecodedImage width and height describe the full
 * picture as shown, not the pixels held. Animations give their first frame only. fit_long_side
 * computes the size a picture is later resampled to.
 */
#include "attachments/image_codec.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zarn {

namespace {

// The sides are uint64_t, so every decoder's int or uint32 dimensions format here without a cast.
std::string too_large(uint64_t width, uint64_t height) {
    return "The image is too large to read (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)";
}

// Zero-sized pictures fail. The product is taken in 64 bits, so two 32-bit sides cannot overflow:
// 100000 x 100000 gives 10^10, which is then compared with kMaxImagePixels.
bool fits(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxImagePixels;
}

// ---- PNG ----------------------------------------------------------------------------------

Result<DecodedImage> decode_png(std::string_view bytes) {
    // The simplified libpng API needs version set before begin_read; the struct starts zeroed.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return make_error(std::string("The PNG image is damaged: ") + image.message);
    // Checked before PNG_IMAGE_SIZE allocates anything; png_image_free releases the reader that
    // begin_read opened.
    if (!fits(image.width, image.height)) {
        png_image_free(&image);
        return make_error(too_large(image.width, image.height));
    }
    // Taken before format is overwritten below, since that loses what the file held. A palette
    // counts as possibly transparent.
    const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0 || (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
    // libpng converts any input format to RGBA, so PNG_IMAGE_SIZE is width * height * 4.
    image.format = PNG_FORMAT_RGBA;
    DecodedImage out;
    out.image.width = out.width = image.width;
    out.image.height = out.height = image.height;
    out.image.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows are packed; the message is copied because it lives in `image`,
    // which png_image_free clears.
    if (!png_image_finish_read(&image, nullptr, out.image.pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return make_error("The PNG image is damaged: " + message);
    }
    // An image with an alpha channel (or a palette) may still be wholly opaque, as most
    // screenshots are.
    if (alpha)
        for (size_t i = 3; i < out.image.pixels.size() && !out.has_alpha; i += 4) out.has_alpha = out.image.pixels[i] != 255;
    return out;
}

// ---- JPEG ---------------------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg is handed a pointer to it, and jpeg_fail casts that
    // pointer back to the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return. The formatted text is saved, then control leaves libjpeg
// by longjmp to the setjmp in decode_jpeg or encode_jpeg.
void jpeg_fail(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Replaces emit_message, so warnings and trace messages are never printed to stderr.
void jpeg_quiet(j_common_ptr, int) {}

// Errors jump back to the caller's setjmp with their text; warnings are not printed.
jpeg_error_mgr* jump_on_error(JpegError& error) {
    jpeg_error_mgr* manager = jpeg_std_error(&error.manager);
    manager->error_exit = jpeg_fail;
    manager->emit_message = jpeg_quiet;
    return manager;
}

// Reads in the TIFF block's byte order. The top byte is cast to uint32_t before shifting by 24, so
// it never shifts into an int's sign bit.
uint16_t read16(const uint8_t* p, bool little) { return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p, bool little) {
    return little ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
                  : uint32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

// The Orientation tag of an EXIF block (the APP1 marker's data), 1 when there is none.
int exif_orientation(const uint8_t* data, size_t size) {
    // 14 bytes is the 6-byte "Exif\0\0" header plus the 8-byte TIFF header (byte order, magic,
    // offset of the first IFD).
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const uint8_t* tiff = data + 6;
    const size_t len = size - 6;
    // "II" means little-endian and "MM" big-endian; anything else is not a TIFF header.
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    const uint32_t ifd = read32(tiff + 4, little);
    // The offset is relative to the TIFF header. The ifd > len test comes first, so len - ifd
    // cannot wrap; two bytes are needed for the entry count.
    if (ifd > len || len - ifd < 2) return 1;
    const uint16_t entries = read16(tiff + ifd, little);
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each (tag, type, count, value); a short value sits in the first two
        // bytes of the value field, at +8. For example, ifd 8 and i 1 give at = 22.
        const size_t at = size_t(ifd) + 2 + size_t(i) * 12;
        // A count that claims more entries than the block holds stops at the first entry that
        // would run past its end.
        if (at + 12 > len) break;
        if (read16(tiff + at, little) == 0x0112) {
            const int value = read16(tiff + at + 8, little);
            // Values outside 1..8 mean "as stored".
            return value >= 1 && value <= 8 ? value : 1;
        }
    }
    return 1;
}

// Turns an image as EXIF orientation `orientation` (1..8) says; other values leave it as it is.
RgbaImage apply_orientation(RgbaImage image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const uint32_t w = image.width, h = image.height;
    // Orientations 5 to 8 turn the picture a quarter, so width and height swap.
    const bool turned = orientation >= 5;
    RgbaImage out;
    out.width = turned ? h : w;
    out.height = turned ? w : h;
    out.pixels.resize(image.pixels.size());
    // Each RGBA pixel moves as one 32-bit word; the bytes are copied whole, so their order does
    // not matter.
    const auto* src = reinterpret_cast<const uint32_t*>(image.pixels.data());
    auto* dst = reinterpret_cast<uint32_t*>(out.pixels.data());
    // The loop walks the output and fetches each pixel's source, so every output pixel is written
    // exactly once.
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            // Where the pixel shown at (x, y) is stored.
            uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                // Take w = 4 and h = 2: the output is 2 x 4, and output (0,0) reads source (0,1).
                // The bottom-left pixel becomes the top-left, which turns the picture clockwise.
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            // The source index uses the stored width w, not the output's.
            dst[size_t(y) * out.width + x] = src[size_t(sy) * w + sx];
        }
    }
    return out;
}

// A min_long_side of 0 decodes at full size.
Result<DecodedImage> decode_jpeg(std::string_view bytes, uint32_t min_long_side) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jump_on_error(error);
    // Only plain values live across the jump; the pixels are owned by `out`, which outlives it.
    DecodedImage out;
    std::vector<uint8_t> cmyk_row;
    // setjmp returns 0 on the first pass. A nonzero return means jpeg_fail jumped here from inside
    // libjpeg, so the decompressor is destroyed and its message returned.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return make_error(std::string("The JPEG image is damaged: ") + error.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    // Must come before jpeg_read_header, so that APP1 (EXIF) markers of up to 0xffff bytes are
    // kept for the orientation search below.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    int orientation = 1;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1) orientation = exif_orientation(m->data, m->data_length);
    const uint32_t full_w = info.image_width, full_h = info.image_height;
    // The decoder reduces by n/8; the smallest n whose result still covers the wanted size.
    const uint32_t full_long = std::max(full_w, full_h);
    // For example, a long side of 4000 with min_long_side 1568 steps down while 4000 * (scale - 1)
    // / 8 >= 1568. That gives 3500, 3000, 2500 and 2000, so scale stops at 4 (2000 pixels), since
    // scale 3 would give 1500. The product is in 64 bits.
    unsigned scale = 8;
    if (min_long_side > 0)
        while (scale > 1 && uint64_t(full_long) * (scale - 1) / 8 >= min_long_side) --scale;
    info.scale_num = scale;
    info.scale_denom = 8;
    // The picture is resampled afterwards: the faster transform and plain chroma upsampling
    // cost nothing visible at the size the model gets, and save a third of the decoding.
    if (scale < 8) {
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
    }
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    // JCS_EXT_RGBA writes four bytes per pixel straight into the buffer. CMYK cannot be converted
    // that way, so it is read into cmyk_row and converted by hand.
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_calc_output_dimensions(&info);
    // The whole picture's size counts, not the reduced one: a progressive JPEG is held in
    // memory whole while it is read.
    if (!fits(full_w, full_h)) {
        const std::string text = too_large(full_w, full_h);
        jpeg_destroy_decompress(&info);
        return make_error(text);
    }
    jpeg_start_decompress(&info);
    out.image.width = info.output_width;
    out.image.height = info.output_height;
    // Sized from the reduced output dimensions, not the full picture.
    out.image.pixels.resize(size_t(out.image.width) * out.image.height * 4);
    if (cmyk) cmyk_row.resize(size_t(out.image.width) * 4);
    while (info.output_scanline < info.output_height) {
        // Each call reads one scanline into its own row of the output buffer.
        uint8_t* row = &out.image.pixels[size_t(info.output_scanline) * out.image.width * 4];
        JSAMPROW target = cmyk ? cmyk_row.data() : row;
        jpeg_read_scanlines(&info, &target, 1);
        if (cmyk) {
            // Adobe writes CMYK JPEGs inverted, which is what nearly every CMYK JPEG is.
            for (size_t x = 0; x < out.image.width; ++x) {
                const uint8_t* p = &cmyk_row[x * 4];
                // The inverted values are already 255 minus the ink, so a colour channel times
                // black / 255 gives the RGB value. For example, 255 and 128 give 128. The product
                // fits in int, at most 65025.
                row[x * 4 + 0] = uint8_t(p[0] * p[3] / 255);
                row[x * 4 + 1] = uint8_t(p[1] * p[3] / 255);
                row[x * 4 + 2] = uint8_t(p[2] * p[3] / 255);
                row[x * 4 + 3] = 255;
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // The turn is applied to the reduced pixels. A 4000 x 3000 picture with orientation 6 at scale
    // 4 holds 1500 x 2000 pixels, yet reports width 3000 and height 4000.
    out.image = apply_orientation(std::move(out.image), orientation);
    out.reoriented = orientation != 1;
    const bool turned = orientation >= 5;
    out.width = turned ? full_h : full_w;
    out.height = turned ? full_w : full_h;
    return out;
}

// ---- WebP ---------------------------------------------------------------------------------

Result<DecodedImage> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    // Only the header is read here, so the size check comes before any allocation.
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return make_error("The WebP image is damaged");
    if (!fits(uint64_t(features.width), uint64_t(features.height))) return make_error(too_large(features.width, features.height));
    DecodedImage out;
    out.image.width = out.width = uint32_t(features.width);
    out.image.height = out.height = uint32_t(features.height);
    out.image.pixels.resize(size_t(out.width) * out.height * 4);
    // Taken from the header's flag, unlike PNG, which scans the pixels.
    out.has_alpha = features.has_alpha != 0;
    if (!features.has_animation) {
        // The stride is width * 4, so the whole buffer is filled row by row.
        if (!WebPDecodeRGBAInto(data, bytes.size(), out.image.pixels.data(), out.image.pixels.size(), int(out.width) * 4))
            return make_error("The WebP image is damaged");
        return out;
    }
    // An animation: its first frame, composed on the canvas.
    WebPData whole{data, bytes.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    // RGBA output, so the frame copied below has the same layout as out.image.pixels.
    options.color_mode = MODE_RGBA;
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&whole, &options),
                                                                         WebPAnimDecoderDelete);
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The canvas size must equal the header's size: the memcpy below copies width * height * 4
    // bytes from the frame the decoder owns, before the decoder is deleted on return.
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != out.width ||
        info.canvas_height != out.height || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp))
        return make_error("The WebP image is damaged");
    std::memcpy(out.image.pixels.data(), frame, out.image.pixels.size());
    return out;
}

// ---- GIF ----------------------------------------------------------------------------------

struct GifSource {
    std::string_view bytes;
    size_t at = 0;
};

// giflib's read callback copies at most what is left and returns a short count at the end. A
// negative length is treated as 0.
int gif_read(GifFileType* gif, GifByteType* buffer, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const size_t n = std::min(size_t(std::max(length, 0)), source->bytes.size() - source->at);
    std::memcpy(buffer, source->bytes.data() + source->at, n);
    source->at += n;
    return int(n);
}

// Only the first frame is read, record by record: an animation can hold thousands of frames
// that a whole-file read would keep in memory at once.
Result<DecodedImage> decode_gif(std::string_view bytes) {
    GifSource source{bytes};
    int code = 0;
    // The deleter closes the file on every return, including every error inside the loop.
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&source, gif_read, &code), [](GifFileType* g) {
        int ignored = 0;
        DGifCloseFile(g, &ignored);
    });
    if (!gif) return make_error("The GIF image is damaged");
    // The screen (canvas) size is checked before the canvas is allocated.
    if (!fits(uint64_t(gif->SWidth), uint64_t(gif->SHeight))) return make_error(too_large(gif->SWidth, gif->SHeight));
    DecodedImage out;
    out.image.width = out.width = uint32_t(gif->SWidth);
    out.image.height = out.height = uint32_t(gif->SHeight);
    // The canvas starts at all zeros, so any pixel no frame paints stays transparent.
    out.image.pixels.assign(size_t(out.width) * out.height * 4, 0);
    // -1 means no transparent colour; a Graphic Control Extension may set one.
    int transparent = -1;
    const std::string damaged = "The GIF image is damaged";
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return make_error(damaged);
        if (record == TERMINATE_RECORD_TYPE) return make_error("The GIF image holds no picture");
        if (record == EXTENSION_RECORD_TYPE) {
            int ext_code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR) return make_error(damaged);
            // In a Graphic Control Extension, ext[0] is the block length, bit 0 of ext[1] says a
            // transparent index is given, and ext[4] is that index.
            if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
            // The remaining sub-blocks must be consumed to reach the next record; ext becomes null
            // after the last one.
            while (ext) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return make_error(damaged);
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return make_error(damaged);
        const GifImageDesc& desc = gif->Image;
        // A frame's own colour map overrides the global one.
        const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!colours || desc.Width <= 0 || desc.Height <= 0) return make_error(damaged);
        // A frame is decoded whole even where it lies outside the canvas.
        if (!fits(uint64_t(desc.Width), uint64_t(desc.Height))) return make_error(too_large(desc.Width, desc.Height));
        std::vector<GifPixelType> line(size_t(desc.Width));
        // Interlaced rows arrive in four passes.
        std::vector<int> order;
        if (desc.Interlace) {
            // For a height of 10, the passes give 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = starts[pass]; y < desc.Height; y += steps[pass]) order.push_back(y);
        } else {
            for (int y = 0; y < desc.Height; ++y) order.push_back(y);
        }
        bool any_clear = false;
        for (int y : order) {
            // Every line is read, even off the canvas, so the stream stays in step with the
            // frame's rows.
            if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return make_error(damaged);
            const int64_t cy = int64_t(desc.Top) + y;
            // Top + y is summed in 64 bits; rows outside the canvas are skipped.
            if (cy < 0 || cy >= int64_t(out.height)) continue;
            for (int x = 0; x < desc.Width; ++x) {
                const int64_t cx = int64_t(desc.Left) + x;
                if (cx < 0 || cx >= int64_t(out.width)) continue;
                const int index = line[size_t(x)];
                uint8_t* p = &out.image.pixels[(size_t(cy) * out.width + size_t(cx)) * 4];
                // Transparent indexes and indexes past the colour map leave the zeroed pixel as it
                // is.
                if (index == transparent || index >= colours->ColorCount) {
                    any_clear = true;
                    continue;
                }
                const GifColorType& c = colours->Colors[index];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        }
        // Outside a frame smaller than its canvas, nothing is painted either.
        out.has_alpha = any_clear || desc.Left > 0 || desc.Top > 0 || uint32_t(desc.Width) < out.width ||
                        uint32_t(desc.Height) < out.height;
        // Returns after the first image, so later frames are never read.
        return out;
    }
}

// ---- writing JPEG -------------------------------------------------------------------------

struct JpegOutput {
    // jpeg_mem_dest allocates the buffer with malloc. The destructor frees it on every return,
    // after encode_jpeg has copied the bytes out.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~JpegOutput() { std::free(buffer); }
};

}  // namespace

// These are the image types detect_content_type reports. min_long_side reaches only the JPEG
// decoder; the others always decode at full size.
Result<DecodedImage> decode_image(std::string_view bytes, const std::string& mime_type, uint32_t min_long_side) {
    if (mime_type == "image/png") return decode_png(bytes);
    if (mime_type == "image/jpeg") return decode_jpeg(bytes, min_long_side);
    if (mime_type == "image/webp") return decode_webp(bytes);
    if (mime_type == "image/gif") return decode_gif(bytes);
    return make_error("Images of type " + mime_type + " cannot be read");
}

// Rows are read straight from the RGBA buffer as JCS_EXT_RGBA; the encoder does not use the alpha
// byte.
Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
    if (image.width == 0 || image.height == 0) return make_error("Nothing to write: the image is empty");
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jump_on_error(error);
    JpegOutput output;
    // The same longjmp pattern as decode_jpeg: a libjpeg error lands here with its message.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return make_error(std::string("The JPEG image could not be written: ") + error.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &output.buffer, &output.size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is non-const; the rows are only read.
        JSAMPROW row = const_cast<JSAMPROW>(&image.pixels[size_t(info.next_scanline) * image.width * 4]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The bytes are copied out before JpegOutput's destructor frees the buffer.
    return std::vector<uint8_t>(output.buffer, output.buffer + output.size);
}

// Keeps the aspect ratio, rounds to the nearest pixel and never goes below 1. For 4000 x 3000 and
// 1568, the height is (3000 * 1568 + 2000) / 4000 = 1176. For 10000 x 1, the short side would
// round to 0 and becomes 1.
ImageSize fit_long_side(uint32_t width, uint32_t height, uint32_t max_long_side) {
    const uint32_t long_side = std::max(width, height);
    if (long_side <= max_long_side || long_side == 0) return {width, height};
    auto scaled = [&](uint32_t side) {
        return std::max<uint32_t>(1, uint32_t((uint64_t(side) * max_long_side + long_side / 2) / long_side));
    };
    return width >= height ? ImageSize{max_long_side, scaled(height)} : ImageSize{scaled(width), max_long_side};
}

}  // namespace zarn
