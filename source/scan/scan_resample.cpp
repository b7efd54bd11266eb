#include "scan/scan_resample.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "scan/scan.h"
#include "util/fresh_vector.h"
#include "util/parallel.h"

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
    for_slabs(dz, [&](int64_t first, int64_t last, int64_t) {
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

// The values blended along one axis: to[i] = a[i] + w (b[i] - a[i]) for the
// `count` values of two neighbouring lines (or planes) a and b of the input.
// In floats, in the order the trilinear formula takes: x, y and z blended in
// turn give its values bit for bit.  Bytes out are rounded as they go.
template <class Out, class In>
void blend(const In *a, const In *b, float w, int64_t count, Out *to) {
    if constexpr (std::is_same_v<Out, unsigned char> && std::is_same_v<In, unsigned char>) {
        // Bytes on a grid of half their step (0.5 mm from 1 mm slices) take
        // only these weights, in which the float formula is exact: w = 0 is
        // a itself, and w = 0.5 the mean rounded half up.
        if (w == 0.0f) {
            std::copy(a, a + count, to);
            return;
        }
        if (w == 0.5f) {
            for (int64_t i = 0; i < count; ++i)
                to[i] = static_cast<unsigned char>((unsigned(a[i]) + b[i] + 1) >> 1);
            return;
        }
    }
    for (int64_t i = 0; i < count; ++i) {
        const float v = a[i] + w * (b[i] - a[i]);
        if constexpr (std::is_same_v<Out, float>) {
            to[i] = v;
        } else {
            to[i] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
        }
    }
}

// The grid of one resampling: which axes are blended, and their taps.
struct resampling {
    int nx, ny, nz;   // the input's voxels
    int64_t dims[3];  // the output's
    std::vector<tap> t[3];
    bool blended[3];  // false where an axis keeps its spacing
    int64_t plane_in() const { return int64_t(nx) * ny; }
    int64_t plane_out() const { return dims[0] * dims[1]; }
    // The values of one input plane blended along x, held when y follows.
    size_t row_values() const { return blended[0] && blended[1] ? size_t(dims[0]) * ny : 0; }
};

// One input plane blended along x and then y, as far as they are blended,
// into `to` (dims[0] x dims[1] values); `row` holds the x blend when y follows.
template <class Out>
void blend_plane(const resampling &g, const unsigned char *in, float *row, Out *to) {
    const tap *tx = g.t[0].data(), *ty = g.t[1].data();
    const int64_t nx = g.nx, ny = g.ny, dx = g.dims[0], dy = g.dims[1];
    const int64_t next_x = nx > 1 ? 1 : 0, next_y = ny > 1 ? 1 : 0;  // one voxel thick: itself
    auto along_x = [&](auto *out) {
        for (int64_t j = 0; j < ny; ++j) {
            const unsigned char *line = in + j * nx;
            for (int64_t o = 0; o < dx; ++o) {
                const unsigned char *a = line + tx[o].i0;
                blend(a, a + next_x, tx[o].w, 1, out + j * dx + o);
            }
        }
    };
    auto along_y = [&](const auto *from, int64_t width) {
        for (int64_t o = 0; o < dy; ++o) {
            const auto *a = from + ty[o].i0 * width;
            blend(a, a + next_y * width, ty[o].w, width, to + o * width);
        }
    };
    if (g.blended[0] && g.blended[1]) {
        along_x(row);
        along_y(static_cast<const float *>(row), dx);
    } else if (g.blended[0]) {
        along_x(to);
    } else {
        along_y(in, nx);
    }
}

// Output planes [first, last) blended along z from the input planes, each
// blended in x and y first where they are; each thread keeps the two input
// planes it blended last, which the next output plane mostly wants again.
void blend_planes_z(const resampling &g, const plane_source &in, int64_t first, int64_t last,
                    unsigned char *out, const std::function<void(int64_t)> &filled) {
    const bool in_plane = g.blended[0] || g.blended[1];
    const size_t plane = static_cast<size_t>(in_plane ? g.plane_out() : 0);
    fresh_vector<float> held[2] = {fresh_vector<float>(plane), fresh_vector<float>(plane)};
    fresh_vector<float> row(g.row_values());
    // Input planes as they come, for a source that makes them.
    fresh_vector<unsigned char> room[2] = {fresh_vector<unsigned char>(size_t(g.plane_in())),
                                           fresh_vector<unsigned char>(size_t(g.plane_in()))};
    const unsigned char *came[2] = {nullptr, nullptr};
    int64_t held_k[2] = {-1, -1}, came_k[2] = {-1, -1};
    // Input plane k as it is, one of the two taken last kept.
    auto input = [&](int64_t k) -> const unsigned char * {
        for (int h = 0; h < 2; ++h) {
            if (came_k[h] == k) return came[h];
        }
        const int h = came_k[0] < came_k[1] ? 0 : 1;
        came[h] = in(k, room[h].data());
        came_k[h] = k;
        return came[h];
    };
    // Input plane k, blended in x and y.
    auto blended = [&](int64_t k) -> const float * {
        for (int h = 0; h < 2; ++h) {
            if (held_k[h] == k) return held[h].data();
        }
        // The one not asked for by the plane before.
        const int h = held_k[0] < held_k[1] ? 0 : 1;
        blend_plane(g, input(k), row.data(), held[h].data());
        held_k[h] = k;
        return held[h].data();
    };
    for (int64_t o = first; o < last; ++o) {
        const tap &p = g.t[2][static_cast<size_t>(o)];
        const int64_t k0 = p.i0, k1 = g.nz > 1 ? p.i0 + 1 : p.i0;
        unsigned char *to = out + o * g.plane_out();
        if (!in_plane) {
            const unsigned char *a = input(k0);
            blend(a, input(k1), p.w, g.plane_in(), to);
        } else {
            const float *a = blended(k0);
            const float *b = blended(k1);
            blend(a, b, p.w, g.plane_out(), to);
        }
        if (filled) filled(o);
    }
}

}  // namespace

namespace {

// From `in`; `held` says it gives the scan's own voxels, which a grid that
// keeps every voxel leaves as they are.
void resample(converted_scan *s, double target, byte_buffer *spare, const plane_source &in,
              bool held, const plane_sink &sink) {
    resampling g;
    g.nx = s->nx;
    g.ny = s->ny;
    g.nz = s->nz;
    cubic_dims(*s, target, g.dims);
    const int n[3] = {s->nx, s->ny, s->nz};
    for (int a = 0; a < 3; ++a) {
        g.t[a] = taps(g.dims[a], n[a], s->spacing[a], target);
        g.blended[a] = !identity(g.t[a], n[a]);
    }
    // Separable, x then y then z as the trilinear formula goes, each axis whose
    // spacing does not change passed over (a 0.5 x 0.5 x 1 scan is only
    // blended along z), plane by plane on every core: no blend of the whole
    // volume is held between axes, and each output byte is written once.
    const bool any = g.blended[0] || g.blended[1] || g.blended[2];
    if (!any && held) {
        for (double &a : s->spacing) a = target;  // every voxel already lies on the grid
        return;
    }
    const size_t bytes = static_cast<size_t>(g.plane_out() * g.dims[2]);
    byte_buffer out;
    if (spare != nullptr && spare->capacity() >= bytes) out.swap(*spare);
    out.resize(bytes);
    unsigned char *const to = out.data();  // the buffer's, wherever it is swapped
    const auto settle = [&] {
        s->voxels.swap(out);
        s->nx = static_cast<int>(g.dims[0]);
        s->ny = static_cast<int>(g.dims[1]);
        s->nz = static_cast<int>(g.dims[2]);
        for (double &a : s->spacing) a = target;
    };
    // Planes that are not the scan's own voxels leave the grid free to be
    // settled first, and the sink told.
    if (!held) {
        settle();
        if (sink.begin) sink.begin(*s);
    }
    const std::function<void(int64_t)> &filled = sink.filled;
    for_slabs(g.dims[2], [&](int64_t first, int64_t last, int64_t) {
        if (!any) {
            for (int64_t k = first; k < last; ++k) {
                unsigned char *at = to + k * g.plane_in();
                const unsigned char *plane = in(k, at);
                if (plane != at) std::copy(plane, plane + g.plane_in(), at);
                if (filled) filled(k);
            }
            return;
        }
        if (g.blended[2]) return blend_planes_z(g, in, first, last, to, filled);
        fresh_vector<float> row(g.row_values());
        fresh_vector<unsigned char> room(size_t(g.plane_in()));
        for (int64_t k = first; k < last; ++k) {
            blend_plane(g, in(k, room.data()), row.data(), to + k * g.plane_out());
            if (filled) filled(k);
        }
    });
    if (held) settle();
}

}  // namespace

void resample_cubic(converted_scan *s, double target, byte_buffer *spare) {
    const unsigned char *in = s->voxels.data();
    const int64_t plane = int64_t(s->nx) * s->ny;
    resample(s, target, spare, [in, plane](int64_t k, unsigned char *) { return in + k * plane; },
             true, {});
}

void resample_cubic(converted_scan *s, double target, const plane_source &planes,
                    const plane_sink &sink) {
    resample(s, target, nullptr, planes, false, sink);
}
