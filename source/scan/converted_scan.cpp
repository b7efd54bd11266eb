#include "scan/converted_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string with_units(const std::string &text, const std::string &units) {
    return units.empty() ? text : text + " " + units;
}

unsigned char value_mapping::byte_of(double value) const {
    // Multiplied before dividing, so that a value an exact half step up gives
    // an exact half (127.5, not 127.49999999999999), which rounds up.  A span
    // beyond double's range (data of -1.7e308..1.7e308) is halved first.
    double b = 0;
    if (!std::isfinite(value)) {
        b = value > 0 ? 255.0 : 0.0;
    } else if (hi > lo) {
        b = (value - lo) * 255.0 / (hi - lo);
        if (!std::isfinite(b)) b = (value / 2 - lo / 2) / (hi / 2 - lo / 2) * 255.0;
    }
    return static_cast<unsigned char>(std::floor(std::clamp(b, 0.0, 255.0) + 0.5));
}

double value_mapping::value_at(double k) const {
    const double scaled = k * (hi - lo) / 255;
    // Weighted, when the span is beyond double's range: each term stays within it.
    return std::isfinite(scaled) ? lo + scaled : lo * ((255 - k) / 255) + hi * (k / 255);
}

std::string value_mapping::text() const {
    if (copied && lo == 0 && hi == 255 && units.empty()) return "none, 8-bit data copied unchanged";
    char step[32];
    std::snprintf(step, sizeof step, "%.4g", value_at(1) - lo);
    return with_units(number_text(lo) + ".." + number_text(hi), units) + " to 0..255 (" +
           with_units(step, units) + " per step" + (copied ? ", 8-bit data copied" : "") + ")";
}
