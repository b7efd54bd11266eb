/*
 * Measures how far a scan's slices slide against one another and moves them back, so that the
 * slice axis becomes the slices' normal. shear_of splits the slice axis into an in-plane shift,
 * counted in voxels per slice, and a normal part. slice_tilt_degrees turns the lengths of the two
 * parts into an angle; unshear_slices sizes a new grid from the shift, fills it through unshear_as
 * and then rewrites the scan's geometry. The scan's dims must stay as they were until the
 * resampling is done, since unshear_as finds its input samples by them.
 */
#include "scan/scan_tilt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "util/parallel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// A slice axis this far from the normal, per unit of its normal part, is
// sheared (the DICOM reader's even-gap tolerance).
constexpr double kSheared = 1e-2;

double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The slice axis's shift per slice, in voxels along axes 0 and 1, and its
// part along the normal; false for in-plane axes that are not perpendicular
// or of no length.
bool shear_of(const scan_image &s, double shift[2], double normal[3]) {
    const double *a0 = s.axis[0], *a1 = s.axis[1], *a2 = s.axis[2];
    const double l0 = dot3(a0, a0), l1 = dot3(a1, a1);
    // The negated tests also catch a NaN length. Scaling by both lengths makes 1e-6 a bound on the
    // cosine of the angle between the axes, whatever the voxel size.
    if (!(l0 > 0) || !(l1 > 0) || std::fabs(dot3(a0, a1)) > 1e-6 * std::sqrt(l0 * l1)) return false;
    // Dividing by the squared length gives voxels, not millimetres: a0 = (0.5, 0, 0) and a2 =
    // (0.25, 0, 2) give 0.125 / 0.25 = 0.5 voxel per slice, and a normal part of (0, 0, 2).
    shift[0] = dot3(a2, a0) / l0;
    shift[1] = dot3(a2, a1) / l1;
    for (int c = 0; c < 3; ++c) normal[c] = a2[c] - shift[0] * a0[c] - shift[1] * a1[c];
    return true;
}

template <class T>
T stored(double v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
        const double hi = static_cast<double>(std::numeric_limits<T>::max());
        // The clamp comes before the cast because casting a double outside an integer type's range
        // is undefined. For u8, 254.6 becomes 255 and a fill of -5 becomes 0.
        return static_cast<T>(std::clamp(std::round(v), lo, hi));
    }
}

template <class T>
void unshear_as(const scan_image &from, const int64_t dims[3], const double shift[2],
                const int64_t offset[2], double fill, unsigned char *to) {
    const int64_t nx = from.dims[0], ny = from.dims[1];
    const unsigned char *in = from.bytes.data();
    auto sample = [&](int64_t i, int64_t j, int64_t k) {
        T v;
        std::memcpy(&v, in + ((k * ny + j) * nx + i) * sizeof(T), sizeof(T));
        return static_cast<double>(v);
    };
    // Where a slice's voxel falls in the slice it comes from: as far from an
    // end as rounding leaves is on it.
    auto place = [](double x, int64_t n, int64_t *low, double *w) {
        constexpr double kOnEnd = 1e-9;
        // Past either end there is no sample to blend, so the caller keeps the fill value.
        if (x < -kOnEnd || x > double(n - 1) + kOnEnd) return false;
        // At x = n - 1 the pair starts at n - 2 with weight 1, so low + 1 stays inside the slice.
        // A single voxel gets low 0 and weight 0.
        x = std::clamp(x, 0.0, double(n - 1));
        *low = std::min<int64_t>(static_cast<int64_t>(std::floor(x)), std::max<int64_t>(n - 2, 0));
        *w = n > 1 ? x - double(*low) : 0;
        return true;
    };
    for_slabs(dims[2], [&](int64_t first, int64_t last, int64_t) {
        for (int64_t k = first; k < last; ++k) {
            // Runs the shift backwards, from an output voxel to its source. With shift -0.3 and
            // offset -2, slice 4 has di = -2 + 1.2 = -0.8, so output voxel 1 is read at 0.2,
            // between samples 0 and 1.
            const double di = double(offset[0]) - shift[0] * double(k);
            const double dj = double(offset[1]) - shift[1] * double(k);
            for (int64_t j = 0; j < dims[1]; ++j) {
                int64_t j0 = 0;
                double wj = 0;
                const bool row_in = place(double(j) + dj, ny, &j0, &wj);
                const int64_t j1 = std::min(j0 + 1, ny - 1);
                unsigned char *out = to + ((k * dims[1] + j) * dims[0]) * sizeof(T);
                for (int64_t i = 0; i < dims[0]; ++i) {
                    int64_t i0 = 0;
                    double wi = 0;
                    double v = fill;
                    if (row_in && place(double(i) + di, nx, &i0, &wi)) {
                        const int64_t i1 = std::min(i0 + 1, nx - 1);
                        v = (1 - wj) * ((1 - wi) * sample(i0, j0, k) + wi * sample(i1, j0, k)) +
                            wj * ((1 - wi) * sample(i0, j1, k) + wi * sample(i1, j1, k));
                    }
                    const T t = stored<T>(v);
                    std::memcpy(out + i * sizeof(T), &t, sizeof(T));
                }
            }
        }
    });
}

}  // namespace

std::string degrees_text(double degrees) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", degrees);
    return text;
}

double slice_tilt_degrees(const scan_image &s) {
    double shift[2], normal[3];
    if (!shear_of(s, shift, normal)) return 0;
    double in_plane[3];
    for (int c = 0; c < 3; ++c) in_plane[c] = s.axis[2][c] - normal[c];
    const double across = std::sqrt(dot3(normal, normal)),
                 along = std::sqrt(dot3(in_plane, in_plane));
    // Axes that are not finite place nothing to resample; the orientation
    // refuses them.
    if (!(across > 0) || !std::isfinite(across) || !std::isfinite(along) ||
        along <= kSheared * across)
        return 0;
    // A normal part of 2 mm and an in-plane part of 0.536 mm give atan(0.268), about 15 degrees.
    return std::atan(along / across) * 180 / kPi;
}

double unshear_slices(scan_image *s, const std::string &name) {
    const double tilt = slice_tilt_degrees(*s);
    if (tilt == 0) return 0;
    double shift[2], normal[3];
    // The result needs no check: a tilt other than 0 means shear_of has already succeeded on these
    // axes.
    shear_of(*s, shift, normal);
    const int64_t last = s->dims[2] - 1;
    int64_t dims[3] = {s->dims[0], s->dims[1], s->dims[2]}, offset[2];
    for (int a = 0; a < 2; ++a) {
        // Slice k's samples land shift * k further along axis a.
        const double low = std::floor(std::min(0.0, shift[a] * double(last)) + 1e-9);
        // The 1e-9 keeps rounding from adding an empty row: 3.0000000001 gives 3, not 4. A shift
        // of -0.3 over 5 slices reaches -1.2, so low is -2, high is 0 and the axis grows by 2.
        const double high = std::ceil(std::max(0.0, shift[a] * double(last)) - 1e-9);
        // A grid no volume holds is refused before any number is made of it.
        if (!(double(dims[a]) + high - low < 2147483648.0)) {
            throw scan_error("'" + name + "' is tilted by " + degrees_text(tilt) +
                             " degrees, and its slices moved onto an unsheared grid would make "
                             "it more than a volume holds along an axis");
        }
        offset[a] = static_cast<int64_t>(low);
        dims[a] += static_cast<int64_t>(high) - offset[a];
    }
    // The grown size is checked before the samples are read and before the new grid is allocated.
    check_volume_size(name, dims);
    read_samples(s, name);
    double fill = 0;
    if (s->has_padding) {
        fill = static_cast<double>(s->padding);
    } else {
        bool any = false;
        for_each_sample(*s, [&](int64_t, auto v) {
            const double x = static_cast<double>(v);
            if (!any || x < fill) fill = x;
            any = true;
        });
    }
    byte_buffer out;
    resize_or_refuse(out, static_cast<size_t>(dims[0] * dims[1] * dims[2]) * sample_bytes(s->type),
                     name);
    visit_sample_type(s->type, [&](auto tag) {
        unshear_as<decltype(tag)>(*s, dims, shift, offset, fill, out.data());
    });
    for (int c = 0; c < 3; ++c) {
        // Voxel 0 of the new grid is index offset of the old one, which is 0 or less, so the
        // origin steps back along the in-plane axes, which do not change.
        s->origin[c] += double(offset[0]) * s->axis[0][c] + double(offset[1]) * s->axis[1][c];
        s->axis[2][c] = normal[c];
    }
    std::memcpy(s->dims, dims, sizeof dims);
    s->bytes.swap(out);
    return tilt;
}
