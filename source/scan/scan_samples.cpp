#include "scan/scan_samples.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/parallel.h"
#include "util/quoted.h"

namespace {

// The walk's own kind for samples of type `t`, or f64 where it reads none.
sample_kind walk_kind(sample_type t, const std::string &name) {
    switch (t) {
        case sample_type::u8:
            return sample_kind::u8;
        case sample_type::i8:
            return sample_kind::i8;
        case sample_type::u16:
            return sample_kind::u16;
        case sample_type::i16:
            return sample_kind::i16;
        case sample_type::f32:
            return sample_kind::f32;
        case sample_type::u32:
        case sample_type::i32:
        case sample_type::f64:
            break;
        case sample_type::u64:
        case sample_type::i64:
            throw scan_error(quoted(name) + " holds " + sample_name(t) +
                             " samples, which a double cannot hold exactly; voxsurf-mesh does "
                             "not read them");
    }
    return sample_kind::f64;
}

}  // namespace

namespace {

// Counts the samples of `out` that are not finite, side by side, with the
// kind visited once rather than for each sample.
void count_not_finite(int64_t n, scan_samples *out) {
    std::atomic<int64_t> nan{0}, inf{0};
    visit_sample_kind(out->walk.kind, [&](auto kind) {
        using T = decltype(kind);
        const auto *samples = static_cast<const unsigned char *>(out->walk.data);
        for_slabs(n, [&](int64_t first, int64_t last, int64_t) {
            int64_t a = 0, b = 0;
            for (int64_t i = first; i < last; ++i) {
                T v;
                std::memcpy(&v, samples + size_t(i) * sizeof v, sizeof v);
                a += std::isnan(static_cast<double>(v));
                b += std::isinf(static_cast<double>(v));
            }
            nan += a;
            inf += b;
        });
        return 0;
    });
    out->not_a_number = nan;
    out->infinite = inf;
}

}  // namespace

scan_samples take_scan_samples(scan_image *scan, double level, const std::string &name) {
    scan_image &image = *scan;
    const bool floats = image.type == sample_type::f32 || image.type == sample_type::f64;
    const int64_t n = image.held_samples();
    sample_kind kind = walk_kind(image.type, name);
    const bool rescaled = image.slope != 1 || image.inter != 0;
    // Above the level in data units is above it in stored units when the
    // slope is positive; otherwise the values themselves are compared.
    const bool values = rescaled && !(image.slope > 0);
    if (values) kind = sample_kind::f64;
    scan_samples out;
    if (kind != sample_kind::f64) {
        out.bytes = std::move(image.bytes);
        out.walk = {out.bytes.data(), kind, (level - image.inter) / image.slope,
                    static_cast<int>(image.first_plane)};
        if (floats) count_not_finite(n, &out);
        return out;
    }
    out.bytes.resize(static_cast<size_t>(n) * sizeof(double));
    double *to = reinterpret_cast<double *>(out.bytes.data());
    for_each_sample(image, [&](int64_t i, auto v) {
        to[i] =
            values ? static_cast<double>(v) * image.slope + image.inter : static_cast<double>(v);
    });
    out.walk = {out.bytes.data(), sample_kind::f64,
                values ? level : (level - image.inter) / image.slope,
                static_cast<int>(image.first_plane)};
    if (floats) count_not_finite(n, &out);
    return out;
}
