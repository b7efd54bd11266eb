#include "scan/scan_fit.h"

#include <algorithm>
#include <cstdint>

#include "scan/scan_resample.h"
#include "surface/isosurface_walk.h"
#include "util/parallel.h"
#include "util/phase_times.h"

namespace {

// A conversion's every field but its voxels.
converted_scan without_voxels(converted_scan &v) {
    byte_buffer voxels;
    voxels.swap(v.voxels);
    converted_scan copy = v;
    v.voxels.swap(voxels);
    return copy;
}

}  // namespace

converted_scan convert_to_fit(scan_image image, scan_request request, const std::string &name,
                              long long most_triangles,
                              const std::function<int(const converted_scan &)> &iso_of,
                              const std::function<void(const fit_try &)> &tried) {
    const int64_t least = std::min({image.dims[0], image.dims[1], image.dims[2]});
    const bool blocks = grid_by_blocks(image, request);
    // The scan itself is kept only where each factor is resampled from it.
    scan_image kept;
    if (!blocks) kept = image;
    request.downsample = 1;
    converted_scan first = convert_scan(std::move(image), request, name);
    request.progress = nullptr;  // the notes were said the first time
    for (int f = 1;; ++f) {
        converted_scan v;
        if (f > 1 && blocks) {
            v = without_voxels(first);
            downsample_blocks(first, f, &v);
            if (request.keep_spacing) std::copy(v.spacing, v.spacing + 3, v.voxel_size);
        } else if (f > 1) {
            request.downsample = f;
            v = convert_scan(kept, request, name);
        }
        const converted_scan &at = f == 1 ? first : v;
        // A walk of its own for each factor: the first one's buffers, sized
        // for the whole scan, go before the next factor is made.
        isosurface_walk walk;
        const int iso = iso_of(at);
        fit_try t;
        t.factor = f;
        t.scan = &at;
        t.triangles = walk.count(at.voxels.data(), at.nx, at.ny, at.nz,
                                 static_cast<unsigned char>(iso), available_cores());
        t.fits = t.triangles <= most_triangles;
        phase_done(f == 1 ? "count the surface" : "downsample and count");
        tried(t);
        if (t.fits) return f == 1 ? std::move(first) : std::move(v);
        if (f >= least || std::min({at.nx, at.ny, at.nz}) <= 2) {
            throw no_fit_error("no downsample factor makes the surface at " + std::to_string(iso) +
                               " of '" + name + "' fit: at " + std::to_string(f) +
                               " it still has " + std::to_string(t.triangles) + " triangles");
        }
    }
}
