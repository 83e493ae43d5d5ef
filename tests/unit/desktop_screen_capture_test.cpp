#include <gtest/gtest.h>

#include "common/base64.h"
#include "desktop/screen_capture.h"
#include "platform/desktop_session.h"
#include "support/png_reader.h"

using namespace zarn;

namespace {

RgbaImage solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
    RgbaImage img{w, h, {}};
    img.pixels.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < img.pixels.size(); i += 4)
        std::copy(rgba.begin(), rgba.end(), &img.pixels[i]);
    return img;
}

}  // namespace

TEST(ScreenCapture, TargetSizeRule) {
    struct Case {
        uint32_t w, h, tw, th;
    };
    const Case cases[] = {
        {2880, 1800, 1280, 800},  {3024, 1964, 1280, 831},
        {1280, 800, 1280, 800},                             // not wider than the limit: unchanged
        {1024, 4000, 1024, 4000}, {1281, 1000, 1280, 999},  // 999.22 rounds down
        {2560, 1601, 1280, 801},                            // 800.5 rounds half away from zero
        {3840, 2160, 1280, 720},  {5120, 1440, 1280, 360},
        {3440, 1440, 1280, 536},  {1920, 1080, 1280, 720},
        {6000, 1, 1280, 1},  // would round to 0; no side below 1
        {1290, 1, 1280, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_target_size(c.w, c.h), (ImageSize{c.tw, c.th})) << c.w << "x" << c.h;
    }
}

TEST(ScreenCapture, ChoosingADisplay) {
    const std::vector<DisplayInfo> displays = {
        {65, "DP-1", false}, {66, "HDMI-1", true}, {67, "eDP-1", true}};
    EXPECT_EQ(choose_display(displays, std::nullopt).id, 66u);
    EXPECT_EQ(choose_display(displays, "67").id, 67u);
    EXPECT_EQ(choose_display(displays, "65").id, 65u);
    // An unknown id, or one written differently, falls back to the first listed display.
    for (const char* id : {"99", "067", " 67", "", "DP-1"})
        EXPECT_EQ(choose_display(displays, id).id, 65u) << id;
    const std::vector<DisplayInfo> no_primary = {{5, "a", false}, {6, "b", false}};
    EXPECT_EQ(choose_display(no_primary, std::nullopt).id, 5u);
}

TEST(ScreenCapture, LanczosKeepsFlatAreasExact) {
    for (auto [w, h, tw, th] : std::vector<std::array<uint32_t, 4>>{{2880, 1800, 1280, 800},
                                                                    {300, 200, 7, 5},
                                                                    {10, 10, 20, 20},
                                                                    {3, 2, 1, 1},
                                                                    {1, 1, 5, 3}}) {
        auto out = resize_lanczos3(solid(w, h, {12, 200, 255, 255}), tw, th);
        ASSERT_EQ(out.width, tw);
        ASSERT_EQ(out.height, th);
        ASSERT_EQ(out.pixels.size(), size_t(tw) * th * 4);
        for (size_t i = 0; i < out.pixels.size(); i += 4) {
            ASSERT_EQ(out.pixels[i], 12) << i;
            ASSERT_EQ(out.pixels[i + 1], 200) << i;
            ASSERT_EQ(out.pixels[i + 2], 255) << i;
            ASSERT_EQ(out.pixels[i + 3], 255) << i;
        }
    }
}

TEST(ScreenCapture, LanczosFollowsTheImage) {
    // Left half black, right half white, shrunk 4:1: away from the edge the halves keep their
    // values (the filter's ringing stays within a step or two and is clamped, never wrapping
    // around), and across the edge the values climb.
    RgbaImage img = solid(400, 40, {0, 0, 0, 255});
    for (uint32_t y = 0; y < 40; ++y) {
        for (uint32_t x = 200; x < 400; ++x) {
            for (int c = 0; c < 3; ++c) img.pixels[(size_t(y) * 400 + x) * 4 + c] = 255;
        }
    }
    auto out = resize_lanczos3(img, 100, 10);
    auto px = [&](uint32_t x, uint32_t y) { return int(out.pixels[(size_t(y) * 100 + x) * 4]); };
    for (uint32_t y = 0; y < 10; ++y) {
        for (uint32_t x = 0; x <= 48; ++x) EXPECT_LE(px(x, y), 2) << x;
        for (uint32_t x = 51; x < 100; ++x) EXPECT_GE(px(x, y), 253) << x;
        EXPECT_LT(px(48, y), px(49, y));
        EXPECT_LT(px(49, y), 128);
        EXPECT_GT(px(50, y), 128);
        EXPECT_EQ(px(0, y), 0);
        EXPECT_EQ(px(99, y), 255);
        EXPECT_EQ(px(49, y), 255 - px(50, y))
            << "the edge sits symmetrically between pixels 49 and 50";
        EXPECT_EQ(out.pixels[(size_t(y) * 100 + 30) * 4 + 3], 255);
    }
}

TEST(ScreenCapture, PngRoundTrip) {
    RgbaImage img{37, 23, {}};
    for (uint32_t i = 0; i < 37 * 23 * 4; ++i)
        img.pixels.push_back(static_cast<uint8_t>(i * 7 + i / 5));
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    auto decoded = test::decode_png(*png);
    ASSERT_TRUE(decoded);
    const RgbaImage& back = *decoded;
    EXPECT_EQ(back.width, 37u);
    EXPECT_EQ(back.height, 23u);
    EXPECT_EQ(back.pixels, img.pixels);
}

TEST(ScreenCapture, PngRejectsABrokenImage) {
    RgbaImage bad{10, 10, std::vector<uint8_t>(10)};
    auto png = encode_png(bad);
    ASSERT_FALSE(png);
    EXPECT_NE(png.error().find("PNG encoding failed"), std::string::npos);
    EXPECT_FALSE(encode_png(RgbaImage{}));
}

TEST(ScreenCapture, EncodeCaptureScalesWideFramesOnly) {
    struct Case {
        uint32_t w, h, tw, th;
    };
    for (const auto& c :
         {Case{2880, 1800, 1280, 800}, Case{1280, 800, 1280, 800}, Case{640, 480, 640, 480}}) {
        RgbaImage frame = solid(c.w, c.h, {40, 80, 120, 255});
        // A marker in the top-left corner shows an unscaled frame is passed on untouched.
        frame.pixels[0] = 7;
        auto capture = encode_capture(frame, "42");
        ASSERT_TRUE(capture) << capture.error();
        EXPECT_EQ(capture->display_id, "42");
        EXPECT_EQ(capture->width, c.tw);
        EXPECT_EQ(capture->height, c.th);
        auto read = test::decode_png_base64(capture->image_base64);
        ASSERT_TRUE(read);
        const RgbaImage& decoded = *read;
        EXPECT_EQ(decoded.width, c.tw);
        EXPECT_EQ(decoded.height, c.th);
        if (c.w <= 1280) {
            EXPECT_EQ(decoded.pixels, frame.pixels);
        } else {
            const size_t centre = (size_t(c.th / 2) * c.tw + c.tw / 2) * 4;
            EXPECT_EQ(decoded.pixels[centre], 40);
            EXPECT_EQ(decoded.pixels[centre + 1], 80);
            EXPECT_EQ(decoded.pixels[centre + 2], 120);
        }
    }
}

TEST(ScreenCapture, NoDesktopMeansAnErrorWithTheReason) {
    const char* saved = std::getenv("DISPLAY");
    const char* saved_wayland = std::getenv("WAYLAND_DISPLAY");
    std::string keep = saved ? saved : "", keep_wayland = saved_wayland ? saved_wayland : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    (void)desktop_facts(true);
    auto displays = list_displays();
    auto capture = capture_screen();
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
    if (saved_wayland) setenv("WAYLAND_DISPLAY", keep_wayland.c_str(), 1);
    ASSERT_FALSE(displays);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), displays.error());
    EXPECT_EQ(capture.error().rfind("No desktop session: neither WAYLAND_DISPLAY nor DISPLAY is set", 0), 0u)
        << capture.error();
}
