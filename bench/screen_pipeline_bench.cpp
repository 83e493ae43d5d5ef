// The screenshot pipeline after capture (Lanczos-3 downscale to 1280 wide, PNG with fast
// compression and adaptive filtering, base64) on a fixed 2880 x 1800 frame, timed against the
// vips command-line tool doing the same resize and a PNG save at compression 1 on the same frame.
// Also the cost of one statistics sample, which the emitter takes every two seconds.
//
// Needs the `vips` program (Debian package libvips-tools) for the comparison.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "desktop/screen_capture.h"
#include "desktop/system_info.h"

extern char** environ;

namespace {

using namespace zarn;

// A desktop-like frame: a soft gradient, a few flat windows with title bars, and rows of small
// high-contrast "glyphs" standing in for text, so the PNG sees both flat areas and detail.
const RgbaImage& frame() {
    static const RgbaImage image = [] {
        RgbaImage img{2880, 1800, {}};
        img.pixels.resize(size_t(img.width) * img.height * 4);
        for (uint32_t y = 0; y < img.height; ++y) {
            for (uint32_t x = 0; x < img.width; ++x) {
                uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
                p[0] = uint8_t(40 + x * 60 / img.width);
                p[1] = uint8_t(60 + y * 80 / img.height);
                p[2] = uint8_t(120 + (x + y) * 60 / (img.width + img.height));
                p[3] = 255;
            }
        }
        uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        const uint32_t windows[][4] = {
            {100, 100, 1400, 1000}, {900, 300, 1800, 1300}, {1500, 150, 1300, 900}};
        for (const auto& w : windows) {
            for (uint32_t y = w[1]; y < w[1] + w[3] && y < img.height; ++y) {
                for (uint32_t x = w[0]; x < w[0] + w[2] && x < img.width; ++x) {
                    uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
                    const bool title = y < w[1] + 56;
                    p[0] = p[1] = p[2] = title ? 225 : 250;
                }
            }
            // Lines of text: 14 x 22 cells, each a random pattern of dark strokes.
            for (uint32_t line = w[1] + 90; line + 22 < w[1] + w[3] && line + 22 < img.height;
                 line += 34) {
                const uint32_t len = 20 + next() % 90;
                for (uint32_t c = 0; c < len; ++c) {
                    const uint32_t cx = w[0] + 40 + c * 14;
                    if (cx + 14 >= w[0] + w[2] || cx + 14 >= img.width) break;
                    const uint32_t glyph = next();
                    if ((glyph & 15) == 0) continue;  // a space
                    for (uint32_t gy = 3; gy < 19; ++gy) {
                        for (uint32_t gx = 2; gx < 12; ++gx) {
                            if (((glyph >> ((gx * 3 + gy) % 29)) & 1) == 0) continue;
                            uint8_t* p = &img.pixels[(size_t(line + gy) * img.width + cx + gx) * 4];
                            p[0] = 30;
                            p[1] = 30;
                            p[2] = 40;
                        }
                    }
                }
            }
        }
        return img;
    }();
    return image;
}

double g_zarn_seconds = 0, g_vips_seconds = 0;
size_t g_zarn_png_bytes = 0, g_vips_png_bytes = 0, g_zarn_base64_bytes = 0;

void BM_ScreenPipeline(benchmark::State& state) {
    const RgbaImage& img = frame();
    size_t runs = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto capture = encode_capture(img, "1");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (!capture) {
            state.SkipWithError(capture.error().c_str());
            return;
        }
        g_zarn_base64_bytes = capture->image_base64.size();
        g_zarn_png_bytes = base64_decode(capture->image_base64)->size();
        benchmark::DoNotOptimize(capture);
    }
    g_zarn_seconds = total / double(runs);
    state.counters["png_bytes"] = double(g_zarn_png_bytes);
    state.counters["base64_bytes"] = double(g_zarn_base64_bytes);
}
BENCHMARK(BM_ScreenPipeline)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_VipsResizeAndPngSave(benchmark::State& state) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zarn-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto raw = dir / "frame.raw", native = dir / "frame.v", out = dir / "out.png";
    {
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(frame().pixels.data()),
                std::streamsize(frame().pixels.size()));
    }
    // The frame in vips's own format, which it maps instead of decoding; not part of the timing.
    if (run({"vips", "rawload", raw.string(), native.string(), "2880", "1800", "4"}) != 0) {
        state.SkipWithError("vips is not available (Debian package libvips-tools)");
        return;
    }
    const std::string scale = std::to_string(1280.0 / 2880.0);
    size_t runs = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int status = run({"vips", "resize", native.string(), out.string() + "[compression=1]",
                          scale, "--kernel", "lanczos3"});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (status != 0) {
            state.SkipWithError("vips resize failed");
            return;
        }
    }
    g_vips_seconds = total / double(runs);
    g_vips_png_bytes = std::filesystem::file_size(out);
    state.counters["png_bytes"] = double(g_vips_png_bytes);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VipsResizeAndPngSave)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_StatsSample(benchmark::State& state) {
    SysInfoState sampler;
    for (auto _ : state) {
        auto text = to_json(sampler.get_stats()).dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StatsSample)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_zarn_seconds > 0 && g_vips_seconds > 0) {
        std::printf(
            "\npipeline %.1f ms (PNG %zu bytes, base64 %zu bytes); vips %.1f ms (PNG %zu bytes); "
            "ratio %.2f\n",
            g_zarn_seconds * 1e3, g_zarn_png_bytes, g_zarn_base64_bytes, g_vips_seconds * 1e3,
            g_vips_png_bytes, g_zarn_seconds / g_vips_seconds);
    }
    return 0;
}
