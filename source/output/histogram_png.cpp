#include "output/histogram_png.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kColumn = 3;  // pixels per value
constexpr int kWidth = 256 * kColumn, kMargin = 12;
constexpr int kPlot = 240;  // the bars' band, from the top
// Below the axis: a row of bytes, then one of data values, each of glyphs.
constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kRow = kGlyphHeight + 5;
constexpr int kHeight = kPlot + 2 * kRow + 4;

// Marker colours, one row per suggestion in the order given.
const unsigned char kMarkers[][3] = {
    {220, 30, 30},   // red
    {30, 160, 60},   // green
    {40, 80, 220},   // blue
    {240, 140, 0},   // orange
    {160, 40, 180},  // purple
};
// Kept in step with kMarkers: both are indexed modulo kMarkerCount, so the sixth suggestion is red
// again.
const char *const kMarkerNames[] = {"red", "green", "blue", "orange", "purple"};
constexpr std::size_t kMarkerCount = sizeof kMarkers / sizeof kMarkers[0];

// A 5 x 7 font of what the axis labels use: each glyph's rows, top first,
// the leftmost pixel in bit 4.
struct glyph {
    char c;
    unsigned char rows[kGlyphHeight];
};
const glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}},
    {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
    {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};

const glyph *glyph_of(char c) {
    for (const glyph &g : kFont) {
        if (g.c == c) return &g;
    }
    return nullptr;
}

// Whether the font draws all of `text`.
bool drawable(const std::string &text) {
    for (char c : text) {
        if (glyph_of(c) == nullptr) return false;
    }
    return true;
}

int text_width(const std::string &text) {
    return static_cast<int>(text.size()) * (kGlyphWidth + 1) - 1;
}

// A round step for about `count` labels over `span`: 1, 2 or 5 times a
// power of ten.
double round_step(double span, int count) {
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= rough) return m * power;
    }
    return 10 * power;
}

std::string label_of(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v == 0 ? 0.0 : v);  // no "-0"
    return text;
}

}  // namespace

const char *marker_colour_name(std::size_t n) { return kMarkerNames[n % kMarkerCount]; }

bool write_histogram_png(output_writer &out, const byte_histogram &h,
                         const std::vector<iso_suggestion> &marks, const histogram_axis &values) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3, 255);
    auto put = [&](int x, int y, const unsigned char *c) {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
        unsigned char *p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
        std::copy(c, c + 3, p);
    };
    const unsigned char ink[3] = {0, 0, 0};
    // `text` centred on x (kept inside the picture), its top at y.
    auto write_text = [&](const std::string &text, int x, int y) {
        int left = std::clamp(x - text_width(text) / 2, 0, kWidth - text_width(text));
        for (char c : text) {
            const glyph *g = glyph_of(c);
            for (int r = 0; r < kGlyphHeight; ++r) {
                for (int b = 0; b < kGlyphWidth; ++b) {
                    if (g->rows[r] >> (kGlyphWidth - 1 - b) & 1) put(left + b, y + r, ink);
                }
            }
            left += kGlyphWidth + 1;
        }
    };
    const uint64_t most = *std::max_element(h.begin(), h.end());
    const double top = std::log1p(static_cast<double>(most));
    const int bottom = kPlot - kMargin, usable = kPlot - 2 * kMargin;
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
    // The bytes under their ticks, and 255 at the right end.
    const int byte_row = bottom + kMargin / 2 + 2, value_row = byte_row + kRow;
    for (int v = 0; v < 256; v += 32) write_text(std::to_string(v), v * kColumn, byte_row);
    write_text("255", kWidth - 1, byte_row);
    // Round data values under the bytes they fall in, where the bytes stand
    // for other values; with the units at the row's left end.
    const double span = values.hi - values.lo;
    if (!values.copied && std::isfinite(span) && span > 0) {
        const std::string units = drawable(values.units) ? values.units : "";
        const double step = round_step(span, 6);
        const int units_right = units.empty() ? -1 : text_width(units) + 4;
        if (!units.empty()) write_text(units, text_width(units) / 2, value_row);
        for (double v = std::ceil(values.lo / step) * step; v <= values.hi; v += step) {
            const int x = static_cast<int>(std::lround((v - values.lo) / span * 255 * kColumn));
            const std::string label = label_of(v);
            if (!drawable(label) || x - text_width(label) / 2 <= units_right) continue;
            for (int y = value_row - 4; y < value_row - 1; ++y) put(x, y, axis);
            write_text(label, x, value_row);
        }
    }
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
