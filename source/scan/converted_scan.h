// A scan converted to a voxsurf volume: its 8-bit voxels in RAS+ order, where
// they lie, and how its data values became bytes.  Shared by the front end
// that makes one, the steps that resample it and the writer of volume files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scan/iso_suggestions.h"
#include "util/fresh_vector.h"

// How data values become bytes: byte = floor((value - lo) * 255 / (hi - lo) + 0.5),
// clamped to 0..255, so that an exact half step rounds up.
struct value_mapping {
    double lo = 0, hi = 255;
    std::string units;
    bool copied = false;  // 8-bit data taken as stored
    unsigned char byte_of(double value) const;
    // The data value at byte position k (0..255, or between): lo + k steps.
    double value_at(double k) const;
    // "-1024..3071 HU to 0..255 (16.06 HU per step)"
    std::string text() const;
};

struct converted_scan {
    int nx = 0, ny = 0, nz = 0;
    byte_buffer voxels;                // x fastest, RAS+ order
    double spacing[3] = {1, 1, 1};     // millimetres between voxel centres
    double voxel_size[3] = {1, 1, 1};  // the voxel-size line: 1 1 1 for cubic voxels
    double origin[3] = {0, 0, 0};      // RAS+ millimetres of voxel (0, 0, 0)
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // RAS+ unit vector of each axis
    // "RAS", "as stored", or kNoAnatomicalFrame
    std::string orientation;
    bool anatomical = true;  // the frame is the patient's (scan_image's anatomical)
    value_mapping mapping;
    // Of the scan's own voxels as bytes, before any resampling, padding left out.
    byte_histogram histogram{};
    std::string description;
    std::vector<std::string> warnings;  // the result may disappoint: a constant volume, say
};

// Told of a conversion's planes as it fills them, for a caller that writes
// them out behind it: begin(out) first, with everything of `out` known but
// the bytes of its voxels (sized), then filled(k) for each plane k of
// out.voxels, on the conversion's threads, each once, in any order.
struct plane_sink {
    std::function<void(const converted_scan &)> begin;
    std::function<void(int64_t)> filled;
};

// A data value as the tools and files print it: 9 significant digits.
std::string number_text(double v);

// `text` followed by " UNITS", or alone without units.
std::string with_units(const std::string &text, const std::string &units);
