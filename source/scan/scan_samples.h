// A scan's samples as the extraction walks them: in their own type where the
// walk reads it, else as exact doubles, with the level in stored units where
// one rescale holds.
#pragma once

#include <string>

#include "scan/scan.h"
#include "surface/isosurface_walk.h"
#include "util/fresh_vector.h"

struct scan_samples {
    byte_buffer bytes;  // what `walk` reads
    walk_samples walk;  // the samples at the level
    // Samples that are not finite numbers: NaN is never above a level, +inf
    // always and -inf never.
    int64_t not_a_number = 0, infinite = 0;
};

// The samples of `image`, at `level` in its data units.  Samples of a type
// the walk reads are taken from the image, which keeps the rest; those above
// the level in data units are then above it in stored units, where the
// slope is positive, and otherwise the data values themselves are compared.
// Throws scan_error, naming the scan `name`, for 64-bit integers, which a
// double cannot hold exactly.
scan_samples take_scan_samples(scan_image *image, double level, const std::string &name);
