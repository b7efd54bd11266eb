// A scan converted at the least downsample factor whose surface fits a
// triangle budget: the viewer's arrays, for voxsurf-import --fit and for the
// viewer opening a scan.
#pragma once

#include <functional>
#include <string>

#include "scan/scan_front_end.h"

struct fit_try {
    int factor = 1;
    const converted_scan *scan = nullptr;  // the conversion at `factor`
    long long triangles = 0;               // of its surface at the level
    bool fits = false;
};

// Even the coarsest grid's surface does not fit: the scan itself is readable.
struct no_fit_error : scan_error {
    using scan_error::scan_error;
};

// Converts `image` at downsample factors 1, 2, ... until the surface at the
// viewer iso-value iso_of(conversion) has at most `most_triangles`
// triangles, counted by the engine on every core; tried(t) hears of each
// factor.  Throws no_fit_error when even the coarsest grid's surface does not
// fit, and scan_error when the scan cannot be converted.
// Where the grid is the scan's own (cubic already, or kept), each factor is
// made from the first conversion, so the scan is held once.
converted_scan convert_to_fit(scan_image image, scan_request request, const std::string &name,
                              long long most_triangles,
                              const std::function<int(const converted_scan &)> &iso_of,
                              const std::function<void(const fit_try &)> &tried);
