// Displays from XRandR and their pixels from the root window.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <memory>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/linux/desktop_providers.h"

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

// An image whose pixels the X server writes straight into shared memory (MIT-SHM): a full
// screen then costs no copy through the socket. Only a local server offers it; the segment is
// marked for removal as soon as both sides are attached, so it can never outlive the process.
class SharedImage {
public:
    SharedImage(Display* display, unsigned width, unsigned height) : display_(display) {
        if (!XShmQueryExtension(display)) return;
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                 &info_, width, height);
        if (!image_) return;
        info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height,
                             IPC_CREAT | 0600);
        if (info_.shmid < 0) return;
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = image_->data = nullptr;
            return;
        }
        info_.readOnly = False;
        attached_ = XShmAttach(display, &info_) != 0;
    }
    ~SharedImage() {
        if (attached_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
        if (image_) {
            image_->data = nullptr;  // the segment's, not the heap's
            XDestroyImage(image_);
        }
        if (info_.shmaddr) shmdt(info_.shmaddr);
        if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // The area's pixels, or nullptr when shared memory is not available here (a remote server
    // refuses the attach): the caller then asks the plain way.
    XImage* fetch(x11::Connection& x, int left, int top) {
        if (!attached_) return nullptr;
        const bool got = XShmGetImage(display_, x.root(), image_, left, top, AllPlanes) != 0;
        if (x.take_error() != 0 || !got) return nullptr;
        return image_;
    }

private:
    Display* display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{0, -1, nullptr, False};
    bool attached_ = false;
};

}  // namespace

std::optional<std::string> x11_display_fails() {
    x11::Connection x;
    if (x) return std::nullopt;
    return x11::Connection::open_failure();
}

Result<std::vector<DisplayInfo>> x11_list_displays() {
    std::vector<DisplayInfo> out;
    x11::Connection x;
    if (!x) return out;  // no display: nothing to list
    for (auto& [display, area] : active_outputs(x)) out.push_back(display);
    return out;
}

Result<RgbaImage> x11_capture_display(uint32_t id) {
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

    (void)x.take_error();
    SharedImage shared(x.get(), area.width, area.height);
    XImage* image = shared.fetch(x, area.x, area.y);
    // XDestroyImage is a macro, hence the small function object.
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> copied(nullptr, destroy);
    if (!image) {
        copied.reset(XGetImage(x.get(), x.root(), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap));
        image = copied.get();
    }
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
        if (packed32 && r.shift == 16 && g.shift == 8 && b.shift == 0) {
            // The layout of nearly every server (blue, green, red, unused in memory), with its
            // shifts known here so the loop compiles to a plain byte shuffle.
            const auto* src = reinterpret_cast<const uint8_t*>(image->data) +
                              static_cast<size_t>(row) * image->bytes_per_line;
            for (unsigned col = 0; col < area.width; ++col) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = 255;
                src += 4;
                dst += 4;
            }
        } else if (packed32) {
            // Another TrueColor layout: one little-endian 32-bit word per pixel.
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
    return out;
}

}  // namespace zarn
