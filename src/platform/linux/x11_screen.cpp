// Displays from XRandR and their pixels from the root window.
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/screen.h"

namespace zarn {
namespace {

struct Area {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// The active outputs (connected and driven by a CRTC) with their areas of the root window.
// Without RandR, or with no active output, the whole screen is one display with id 0.
std::vector<std::pair<DisplayInfo, Area>> active_outputs(const x11::Connection& x) {
    std::vector<std::pair<DisplayInfo, Area>> out;
    Display* d = x.get();
    int event_base, error_base;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, x.root())) {
            const RROutput primary = XRRGetOutputPrimary(d, x.root());
            for (int i = 0; i < res->noutput; ++i) {
                XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
                if (!info) continue;
                if (info->connection == RR_Connected && info->crtc != None) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
                        if (crtc->width > 0 && crtc->height > 0) {
                            DisplayInfo display;
                            display.id = static_cast<uint32_t>(res->outputs[i]);
                            display.name.assign(info->name, static_cast<size_t>(info->nameLen));
                            display.primary = res->outputs[i] == primary;
                            out.push_back(
                                {display, Area{crtc->x, crtc->y, crtc->width, crtc->height}});
                        }
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(info);
            }
            XRRFreeScreenResources(res);
        }
    }
    if (out.empty()) {
        const int screen = DefaultScreen(d);
        DisplayInfo display{0, "screen", true};
        out.push_back({display, Area{0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                     static_cast<unsigned>(DisplayHeight(d, screen))}});
    }
    return out;
}

// Position and width of a colour channel inside a pixel value.
struct Channel {
    unsigned shift = 0;
    unsigned bits = 0;
};

Channel channel_of(unsigned long mask) {
    if (!mask) return {};
    return Channel{static_cast<unsigned>(std::countr_zero(mask)),
                   static_cast<unsigned>(std::popcount(mask))};
}

uint8_t scale_to_8(unsigned long value, unsigned bits) {
    if (bits == 0) return 0;
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    const unsigned long max = (1ul << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

Result<std::vector<DisplayInfo>> list_displays() {
    std::vector<DisplayInfo> out;
    x11::Connection x;
    if (!x) return out;  // no display: nothing to list
    for (auto& [display, area] : active_outputs(x)) out.push_back(display);
    return out;
}

Result<RgbaImage> capture_display(uint32_t id) {
    x11::Connection x;
    if (!x) return make_error(x11::Connection::open_failure());
    Area area;
    bool found = false;
    for (auto& [display, a] : active_outputs(x)) {
        if (display.id == id) {
            area = a;
            found = true;
            break;
        }
    }
    if (!found) return make_error("Display " + std::to_string(id) + " is not connected");

    XImage* image =
        XGetImage(x.get(), x.root(), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (!image) {
        x.take_error();
        return make_error("Screen capture returned no data");
    }
    RgbaImage out;
    out.width = area.width;
    out.height = area.height;
    out.pixels.resize(static_cast<size_t>(area.width) * area.height * 4);
    const Channel r = channel_of(image->red_mask), g = channel_of(image->green_mask),
                  b = channel_of(image->blue_mask);
    uint8_t* dst = out.pixels.data();
    const bool packed32 = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                          r.bits == 8 && g.bits == 8 && b.bits == 8;
    for (unsigned row = 0; row < area.height; ++row) {
        if (packed32) {
            // The usual TrueColor layout: one little-endian 32-bit word per pixel.
            const auto* src = reinterpret_cast<const uint8_t*>(image->data) +
                              static_cast<size_t>(row) * image->bytes_per_line;
            for (unsigned col = 0; col < area.width; ++col) {
                const uint32_t v = uint32_t(src[0]) | uint32_t(src[1]) << 8 |
                                   uint32_t(src[2]) << 16 | uint32_t(src[3]) << 24;
                dst[0] = static_cast<uint8_t>(v >> r.shift);
                dst[1] = static_cast<uint8_t>(v >> g.shift);
                dst[2] = static_cast<uint8_t>(v >> b.shift);
                dst[3] = 255;
                src += 4;
                dst += 4;
            }
        } else {
            for (unsigned col = 0; col < area.width; ++col) {
                const unsigned long v =
                    XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
                dst[0] = scale_to_8((v & image->red_mask) >> r.shift, r.bits);
                dst[1] = scale_to_8((v & image->green_mask) >> g.shift, g.bits);
                dst[2] = scale_to_8((v & image->blue_mask) >> b.shift, b.bits);
                dst[3] = 255;
                dst += 4;
            }
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace zarn
