#include "scan/scan_resample.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "util/fresh_vector.h"
#include "util/slabs.h"

namespace {

// The block averages of output planes [first, last): each output row summed
// from its f x f input rows as they lie in memory.  F is f when known at
// compile time (its divisions become multiplications), 0 otherwise.
template <int F>
void average_blocks(const converted_scan &from, int f, int dx, int dy, int64_t first, int64_t last,
                    unsigned char *out) {
    if constexpr (F > 0) f = F;
    const uint64_t count = static_cast<uint64_t>(f) * f * f;
    std::vector<uint64_t> sum(static_cast<size_t>(dx));
    for (int64_t k = first; k < last; ++k) {
        for (int j = 0; j < dy; ++j) {
            std::fill(sum.begin(), sum.end(), 0);
            for (int64_t c = k * f; c < (k + 1) * f; ++c) {
                for (int b = j * f; b < (j + 1) * f; ++b) {
                    const unsigned char *row =
                        from.voxels.data() +
                        static_cast<size_t>(from.nx) * (b + static_cast<size_t>(from.ny) * c);
                    for (int i = 0; i < dx; ++i) {
                        uint64_t s = 0;
                        for (int a = 0; a < f; ++a) s += row[i * f + a];
                        sum[static_cast<size_t>(i)] += s;
                    }
                }
            }
            unsigned char *to_row = out + (static_cast<size_t>(k) * dy + j) * dx;
            for (int i = 0; i < dx; ++i)
                to_row[i] =
                    static_cast<unsigned char>((sum[static_cast<size_t>(i)] + count / 2) / count);
        }
    }
}

}  // namespace

void downsample_blocks(const converted_scan &from, int f, converted_scan *to) {
    const int dx = from.nx / f, dy = from.ny / f, dz = from.nz / f;
    byte_buffer out(static_cast<size_t>(dx) * dy * dz);
    // Planes of blocks side by side; each output byte is written once.
    in_slabs(dz, [&](int64_t first, int64_t last, int64_t) {
        switch (f) {
            case 2:
                return average_blocks<2>(from, f, dx, dy, first, last, out.data());
            case 3:
                return average_blocks<3>(from, f, dx, dy, first, last, out.data());
            case 4:
                return average_blocks<4>(from, f, dx, dy, first, last, out.data());
            case 5:
                return average_blocks<5>(from, f, dx, dy, first, last, out.data());
            case 6:
                return average_blocks<6>(from, f, dx, dy, first, last, out.data());
            default:
                return average_blocks<0>(from, f, dx, dy, first, last, out.data());
        }
    });
    // From `from`'s grid, which `to` may be.
    double origin[3], spacing[3];
    for (int a = 0; a < 3; ++a) {
        // A block's centre is the mean of its voxels' centres.
        origin[a] = from.origin[a] + from.spacing[a] * (f - 1) / 2.0;
        spacing[a] = from.spacing[a] * f;
    }
    to->voxels.swap(out);
    to->nx = dx;
    to->ny = dy;
    to->nz = dz;
    std::copy(origin, origin + 3, to->origin);
    std::copy(spacing, spacing + 3, to->spacing);
}

void downsample_blocks(converted_scan *s, int f) { downsample_blocks(*s, f, s); }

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

// True when the taps pick each input voxel as it is: the axis keeps its spacing.
bool identity(const std::vector<tap> &t, int n) {
    if (static_cast<int64_t>(t.size()) != n) return false;
    for (size_t o = 0; o < t.size(); ++o) {
        const tap &p = t[o];
        const bool same = (p.w == 0.0f && p.i0 == static_cast<int>(o)) ||
                          (p.w == 1.0f && p.i0 + 1 == static_cast<int>(o));
        if (!same) return false;
    }
    return true;
}

// One pass along one axis: out(.., o, ..) = in(.., i0, ..) + w (in(.., i0 + 1, ..) - in(.., i0,
// ..)) for the axis of stride `inner` in `in`, whose `n` lines of `inner` values repeat `outer`
// times.  In floats, in the order the trilinear formula takes: the passes together give its values
// bit for bit.  The last pass rounds to bytes as it goes.
// Each output value is written once, on the slab's thread.
template <class Out>
using pass_values = std::vector<Out, uninitialised_allocator<Out>>;

template <class Out, class In>
pass_values<Out> pass(const In *in, int64_t inner, int n, int64_t outer,
                      const std::vector<tap> &t) {
    const int64_t m = static_cast<int64_t>(t.size());
    pass_values<Out> out(static_cast<size_t>(inner * m * outer));
    const int64_t next = n > 1 ? inner : 0;  // an axis one voxel thick is its own neighbour
    in_slabs(outer * m, [&](int64_t first, int64_t last, int64_t) {
        for (int64_t line = first; line < last; ++line) {
            const int64_t c = line / m, o = line % m;
            const tap &p = t[static_cast<size_t>(o)];
            const In *a = in + (c * n + p.i0) * inner;
            Out *to = out.data() + (c * m + o) * inner;
            for (int64_t i = 0; i < inner; ++i) {
                const float v = a[i] + p.w * (a[i + next] - a[i]);
                if constexpr (std::is_same_v<Out, float>) {
                    to[i] = v;
                } else {
                    to[i] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
                }
            }
        }
    });
    return out;
}

}  // namespace

void resample_cubic(converted_scan *s, double target) {
    int64_t dims[3];
    cubic_dims(*s, target, dims);
    const std::vector<tap> tx = taps(dims[0], s->nx, s->spacing[0], target);
    const std::vector<tap> ty = taps(dims[1], s->ny, s->spacing[1], target);
    const std::vector<tap> tz = taps(dims[2], s->nz, s->spacing[2], target);
    // Separable, x then y then z as the trilinear formula goes, each axis whose
    // spacing does not change passed over: a 0.5 x 0.5 x 1 scan is only
    // interpolated along z.
    const int64_t in_y = s->ny, in_z = s->nz;
    const bool fx = !identity(tx, s->nx), fy = !identity(ty, s->ny), fz = !identity(tz, s->nz);
    const int passes = fx + fy + fz;
    if (passes == 0) {  // every voxel already lies on the grid
        for (double &a : s->spacing) a = target;
        return;
    }
    pass_values<float> along;  // the values after the passes made so far
    byte_buffer out;
    int done = 0;
    auto next = [&](int64_t inner, int n, int64_t outer, const std::vector<tap> &t) {
        const bool last = ++done == passes, first = done == 1;
        const unsigned char *bytes = s->voxels.data();
        if (last) {
            out = first ? pass<unsigned char>(bytes, inner, n, outer, t)
                        : pass<unsigned char>(along.data(), inner, n, outer, t);
        } else {
            along = first ? pass<float>(bytes, inner, n, outer, t)
                          : pass<float>(along.data(), inner, n, outer, t);
        }
    };
    int64_t x = s->nx, y = in_y;
    if (fx) {
        next(1, s->nx, in_y * in_z, tx);
        x = dims[0];
    }
    if (fy) {
        next(x, s->ny, in_z, ty);
        y = dims[1];
    }
    if (fz) next(x * y, s->nz, 1, tz);
    s->voxels.swap(out);
    s->nx = static_cast<int>(dims[0]);
    s->ny = static_cast<int>(dims[1]);
    s->nz = static_cast<int>(dims[2]);
    for (double &a : s->spacing) a = target;
}
