#include "scan/scan_fit.h"

#include <algorithm>
#include <cstdint>

#include "surface/isosurface_walk.h"

converted_scan convert_to_fit(const scan_image &image, scan_request request,
                              const std::string &name, long long most_triangles,
                              const std::function<int(const converted_scan &)> &iso_of,
                              const std::function<void(const fit_try &)> &tried) {
    const int64_t least = std::min({image.dims[0], image.dims[1], image.dims[2]});
    // One walk counts every factor's surface, keeping its buffers.
    isosurface_walk walk;
    for (int f = 1;; ++f) {
        request.downsample = f;
        converted_scan v = convert_scan(image, request, name);
        const int iso = iso_of(v);
        fit_try t;
        t.factor = f;
        t.scan = &v;
        t.triangles = walk.count(v.voxels.data(), v.nx, v.ny, v.nz, static_cast<unsigned char>(iso),
                                 available_cores());
        t.fits = t.triangles <= most_triangles;
        tried(t);
        if (t.fits) return v;
        if (f >= least || std::min({v.nx, v.ny, v.nz}) <= 2) {
            throw scan_error("no downsample factor makes the surface at " + std::to_string(iso) +
                             " of '" + name + "' fit: at " + std::to_string(f) + " it still has " +
                             std::to_string(t.triangles) + " triangles");
        }
        request.progress = nullptr;  // the notes were said the first time
    }
}
