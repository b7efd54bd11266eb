#include "output/histogram_png.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kColumn = 3;  // pixels per value
constexpr int kWidth = 256 * kColumn, kHeight = 240, kMargin = 12;

// Marker colours, one row per suggestion in the order given.
const unsigned char kMarkers[][3] = {
    {220, 30, 30},   // red
    {30, 160, 60},   // green
    {40, 80, 220},   // blue
    {240, 140, 0},   // orange
    {160, 40, 180},  // purple
};
const char *const kMarkerNames[] = {"red", "green", "blue", "orange", "purple"};
constexpr std::size_t kMarkerCount = sizeof kMarkers / sizeof kMarkers[0];

}  // namespace

const char *marker_colour_name(std::size_t n) { return kMarkerNames[n % kMarkerCount]; }

bool write_histogram_png(output_writer &out, const byte_histogram &h,
                         const std::vector<iso_suggestion> &marks) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3, 255);
    auto put = [&](int x, int y, const unsigned char *c) {
        unsigned char *p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
        std::copy(c, c + 3, p);
    };
    const uint64_t most = *std::max_element(h.begin(), h.end());
    const double top = std::log1p(static_cast<double>(most));
    const int bottom = kHeight - kMargin, usable = kHeight - 2 * kMargin;
    const unsigned char bar[3] = {110, 110, 110}, axis[3] = {0, 0, 0}, tick[3] = {170, 170, 170};
    for (int v = 0; v < 256; ++v) {
        const int height = most == 0 ? 0
                                     : static_cast<int>(std::lround(
                                           std::log1p(static_cast<double>(h[v])) / top * usable));
        for (int y = bottom - height; y < bottom; ++y)
            for (int dx = 0; dx < kColumn; ++dx) put(v * kColumn + dx, y, bar);
        // A tick below the axis every 32 values.
        if (v % 32 == 0)
            for (int y = bottom; y < bottom + kMargin / 2; ++y) put(v * kColumn, y, tick);
    }
    for (int x = 0; x < kWidth; ++x) put(x, bottom, axis);
    for (std::size_t n = 0; n < marks.size(); ++n) {
        // The viewer shows what is above the iso-value: the line stands at its right edge.
        const int x = std::min(kWidth - 1, (marks[n].iso + 1) * kColumn - 1);
        for (int y = kMargin / 2; y < bottom; ++y) put(x, y, kMarkers[n % kMarkerCount]);
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    // Into memory, its size asked first, then as the output's one write.
    png_alloc_size_t bytes = 0;
    std::vector<unsigned char> png;
    bool ok = png_image_write_to_memory(&image, nullptr, &bytes, 0, rgb.data(), 0, nullptr) != 0;
    if (ok) {
        png.resize(bytes);
        ok = png_image_write_to_memory(&image, png.data(), &bytes, 0, rgb.data(), 0, nullptr) != 0;
    }
    png_image_free(&image);
    if (!ok) {
        errno = ENOMEM;
        return false;
    }
    return out.reserve(bytes) && out.write(png.data(), bytes, 0);
}
