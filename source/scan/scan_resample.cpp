#include "scan/scan_resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

void downsample_blocks(converted_scan *s, int f) {
    const int dx = s->nx / f, dy = s->ny / f, dz = s->nz / f;
    std::vector<unsigned char> out(static_cast<size_t>(dx) * dy * dz);
    size_t idx = 0;
    for (int k = 0; k < dz; ++k) {
        for (int j = 0; j < dy; ++j) {
            for (int i = 0; i < dx; ++i) {
                uint64_t sum = 0, count = 0;
                for (int c = k * f; c < (k + 1) * f; ++c)
                    for (int b = j * f; b < (j + 1) * f; ++b)
                        for (int a = i * f; a < (i + 1) * f; ++a) {
                            sum +=
                                s->voxels[a + static_cast<size_t>(s->nx) * (b + size_t(s->ny) * c)];
                            ++count;
                        }
                out[idx++] = static_cast<unsigned char>((sum + count / 2) / count);
            }
        }
    }
    s->voxels.swap(out);
    s->nx = dx;
    s->ny = dy;
    s->nz = dz;
    // A block's centre is the mean of its voxels' centres.
    for (int a = 0; a < 3; ++a) {
        s->origin[a] += s->spacing[a] * (f - 1) / 2.0;
        s->spacing[a] *= f;
    }
}

void cubic_dims(const converted_scan &s, double target, int64_t dims[3]) {
    const int n[3] = {s.nx, s.ny, s.nz};
    for (int a = 0; a < 3; ++a) {
        // A length a hair short of a whole number of steps keeps its last plane.
        const double steps = (n[a] - 1) * s.spacing[a] / target;
        // Held far below int64's range, so that products of three stay exact in double.
        dims[a] =
            static_cast<int64_t>(std::floor(std::min(steps + tolerance::same_place, 1e12))) + 1;
    }
}

namespace {

// Where output voxel o of an axis samples the input: index i0 and weight w
// of the next voxel.
struct tap {
    int i0;
    float w;
};

std::vector<tap> taps(int64_t count, int n, double spacing, double target) {
    std::vector<tap> t(static_cast<size_t>(count));
    for (int64_t o = 0; o < count; ++o) {
        const double x = std::min(o * target / spacing, static_cast<double>(n - 1));
        int i0 = static_cast<int>(std::floor(x));
        if (i0 >= n - 1) i0 = std::max(n - 2, 0);
        t[static_cast<size_t>(o)] = {i0, n > 1 ? static_cast<float>(x - i0) : 0.0f};
    }
    return t;
}

}  // namespace

void resample_cubic(converted_scan *s, double target) {
    int64_t dims[3];
    cubic_dims(*s, target, dims);
    const std::vector<tap> tx = taps(dims[0], s->nx, s->spacing[0], target);
    const std::vector<tap> ty = taps(dims[1], s->ny, s->spacing[1], target);
    const std::vector<tap> tz = taps(dims[2], s->nz, s->spacing[2], target);
    const size_t sx = 1, sy = static_cast<size_t>(s->nx), sz = sy * s->ny;
    // Neighbours past the last voxel of an axis one voxel thick are the voxel itself.
    const size_t step_x = s->nx > 1 ? sx : 0, step_y = s->ny > 1 ? sy : 0,
                 step_z = s->nz > 1 ? sz : 0;
    std::vector<unsigned char> out(static_cast<size_t>(dims[0] * dims[1] * dims[2]));
    const unsigned char *in = s->voxels.data();
    size_t at = 0;
    for (const tap &z : tz) {
        for (const tap &y : ty) {
            const unsigned char *plane = in + z.i0 * sz + y.i0 * sy;
            for (const tap &x : tx) {
                const unsigned char *p = plane + x.i0 * sx;
                auto row = [&](const unsigned char *q) { return q[0] + x.w * (q[step_x] - q[0]); };
                const float r00 = row(p), r10 = row(p + step_y), r01 = row(p + step_z),
                            r11 = row(p + step_y + step_z);
                const float r0 = r00 + y.w * (r10 - r00), r1 = r01 + y.w * (r11 - r01);
                const float v = r0 + z.w * (r1 - r0);
                out[at++] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
            }
        }
    }
    s->voxels.swap(out);
    s->nx = static_cast<int>(dims[0]);
    s->ny = static_cast<int>(dims[1]);
    s->nz = static_cast<int>(dims[2]);
    for (double &a : s->spacing) a = target;
}
