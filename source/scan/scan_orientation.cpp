#include "scan/scan_orientation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/parallel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Without squaring, which underflows and overflows for axes of 1e-170 or 1e300.
double length(const double v[3]) { return std::hypot(v[0], v[1], v[2]); }

// Copies the samples of `in` into the order given by from[r] (the input axis
// that becomes output axis r) and flip[r].
template <int kBytes>
void reorder(const scan_image &in, const int from[3], const bool flip[3], const int64_t dims[3],
             unsigned char *out) {
    const int64_t stride_in[3] = {kBytes, kBytes * in.dims[0], kBytes * in.dims[0] * in.dims[1]};
    int64_t step[3], start = 0;
    for (int r = 0; r < 3; ++r) {
        step[r] = stride_in[from[r]] * (flip[r] ? -1 : 1);
        if (flip[r]) start += stride_in[from[r]] * (dims[r] - 1);
    }
    const unsigned char *base = in.bytes.data();
    for_slabs(dims[2], [&](int64_t first, int64_t last, int64_t) {
        unsigned char *to = out + first * dims[0] * dims[1] * kBytes;
        for (int64_t k = first; k < last; ++k) {
            for (int64_t j = 0; j < dims[1]; ++j) {
                const unsigned char *p = base + start + j * step[1] + k * step[2];
                for (int64_t i = 0; i < dims[0]; ++i, p += step[0], to += kBytes)
                    std::memcpy(to, p, kBytes);
            }
        }
    });
}

// A sample of kBytes bytes, moved as one.
template <int kBytes>
struct sample_bits {
    unsigned char b[kBytes];
};

// Flips the axes flip[r] of `s` where it lies: a reflection is its own
// inverse, so each row trades places with its mirror row once, done by the
// slab that holds the first of the two, reversed along x when x flips.
template <int kBytes>
void flip_in_place(unsigned char *data, const int64_t dims[3], const bool flip[3]) {
    using T = sample_bits<kBytes>;
    const int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    T *base = reinterpret_cast<T *>(data);
    for_slabs(nz, [&](int64_t first, int64_t last, int64_t) {
        for (int64_t k = first; k < last; ++k) {
            const int64_t mk = flip[2] ? nz - 1 - k : k;
            for (int64_t j = 0; j < ny; ++j) {
                const int64_t mj = flip[1] ? ny - 1 - j : j;
                const int64_t row = j + ny * k, mirror = mj + ny * mk;
                T *a = base + row * nx, *b = base + mirror * nx;
                if (row == mirror) {
                    if (flip[0]) std::reverse(a, a + nx);
                } else if (row < mirror) {
                    if (flip[0]) {
                        for (int64_t i = 0; i < nx; ++i) std::swap(a[i], b[nx - 1 - i]);
                    } else {
                        std::swap_ranges(a, a + nx, b);
                    }
                }
            }
        }
    });
}

}  // namespace

void flip_bytes(unsigned char *bytes, const int64_t dims[3], const bool flip[3]) {
    if (flip[0] || flip[1] || flip[2]) flip_in_place<1>(bytes, dims, flip);
}

std::string to_canonical_order(scan_image *s, const std::string &name, bool flips[3]) {
    flips[0] = flips[1] = flips[2] = false;
    if (!s->anatomical) {
        s->notes.push_back("'" + name +
                           "' has no anatomical frame (OME-Zarr): its voxels keep the array's x, "
                           "y and z, placed by its scale and translation");
        return kNoAnatomicalFrame;
    }
    if (!s->oriented) {
        s->notes.push_back("'" + name +
                           "' gives no orientation: its voxels are shown in the order stored");
        return "as stored";
    }
    // Axes of no length, not finite, or in one plane place nothing.
    double unit[3][3];
    for (int a = 0; a < 3; ++a) {
        const double n = length(s->axis[a]);
        if (!(n > 0) || !std::isfinite(n))
            throw scan_error("'" + name + "' has a voxel axis of length " + std::to_string(n) +
                             " in its orientation: it places no voxel");
        for (int c = 0; c < 3; ++c) unit[a][c] = s->axis[a][c] / n;
    }
    const double det = unit[0][0] * (unit[1][1] * unit[2][2] - unit[1][2] * unit[2][1]) -
                       unit[0][1] * (unit[1][0] * unit[2][2] - unit[1][2] * unit[2][0]) +
                       unit[0][2] * (unit[1][0] * unit[2][1] - unit[1][1] * unit[2][0]);
    if (!(std::fabs(det) > 1e-6))
        throw scan_error("'" + name +
                         "' has voxel axes that lie in one plane in its orientation: "
                         "it places no volume");
    // Greedily pair each world axis with the voxel axis that points most along it.
    int from[3] = {-1, -1, -1};
    bool used_axis[3] = {false, false, false}, used_world[3] = {false, false, false};
    for (int round = 0; round < 3; ++round) {
        int best_a = -1, best_r = -1;
        double best = -1;
        for (int a = 0; a < 3; ++a) {
            for (int r = 0; r < 3; ++r) {
                const double v = std::fabs(s->axis[a][r]) / length(s->axis[a]);
                if (!used_axis[a] && !used_world[r] && v > best) {
                    best = v;
                    best_a = a;
                    best_r = r;
                }
            }
        }
        used_axis[best_a] = used_world[best_r] = true;
        from[best_r] = best_a;
    }
    bool flip[3];
    double worst = 0;  // the largest angle between a voxel axis and its world axis, in degrees
    for (int r = 0; r < 3; ++r) {
        const double *a = s->axis[from[r]];
        flip[r] = a[r] < 0;
        const double c = std::fabs(a[r]) / length(a);
        worst = std::fmax(worst, std::acos(std::fmin(1.0, c)) * 180 / kPi);
    }

    const bool identity =
        from[0] == 0 && from[1] == 1 && from[2] == 2 && !flip[0] && !flip[1] && !flip[2];
    if (!identity) {
        int64_t dims[3];
        for (int r = 0; r < 3; ++r) dims[r] = s->dims[from[r]];
        const bool permuted = from[0] != 0 || from[1] != 1 || from[2] != 2;
        // A permutation makes a second copy of the samples, flipped as it
        // goes; flips alone are left to whoever writes the bytes.
        byte_buffer out;
        if (permuted) {
            read_samples(s, name);
            resize_or_refuse(out, s->bytes.size(), name);
            switch (sample_bytes(s->type)) {
                case 1:
                    reorder<1>(*s, from, flip, dims, out.data());
                    break;
                case 2:
                    reorder<2>(*s, from, flip, dims, out.data());
                    break;
                case 4:
                    reorder<4>(*s, from, flip, dims, out.data());
                    break;
                default:
                    reorder<8>(*s, from, flip, dims, out.data());
                    break;
            }
        } else {
            std::copy(flip, flip + 3, flips);
        }
        double axis[3][3], origin[3];
        std::memcpy(origin, s->origin, sizeof origin);
        for (int r = 0; r < 3; ++r) {
            const double *a = s->axis[from[r]];
            for (int c = 0; c < 3; ++c) {
                axis[r][c] = flip[r] ? -a[c] : a[c];
                // The voxel that becomes the first along a flipped axis is its last.
                if (flip[r]) origin[c] += a[c] * static_cast<double>(s->dims[from[r]] - 1);
            }
        }
        std::memcpy(s->axis, axis, sizeof axis);
        std::memcpy(s->origin, origin, sizeof origin);
        std::memcpy(s->dims, dims, sizeof dims);
        if (permuted) s->bytes.swap(out);
    }
    if (worst > 0.01) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", worst);
        s->notes.push_back("'" + name + "' is oblique by " + text +
                           " degrees: the voxel grid is kept, its direction is in the header");
    }
    return "RAS";
}
