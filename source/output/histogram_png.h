// A picture of an 8-bit volume's histogram with the suggested iso-values
// marked, written as PNG with libpng.
#pragma once

#include <string>
#include <vector>

#include "output/output_file.h"
#include "scan/iso_suggestions.h"

// The colour of the n-th marker, as a name for the user ("red", ...).
const char *marker_colour_name(std::size_t n);

// What the bytes stand for: byte k for lo + k (hi - lo) / 255 in `units`
// (copied: the bytes are the data's own values).
struct histogram_axis {
    double lo = 0, hi = 255;
    std::string units;
    bool copied = true;
};

// Writes the histogram (log-scaled bars, one column per value 0..255) with a
// vertical line at each suggestion as the whole of `out`, and below its axis
// the bytes and, where they stand for other values, round data values.
// False, with errno, when writing fails.
bool write_histogram_png(output_writer &out, const byte_histogram &h,
                         const std::vector<iso_suggestion> &marks, const histogram_axis &values);
