#include "surface/isosurface_walk.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marching_tetrahedra.h"
#include "util/check.h"
#include "util/parallel.h"
#include "volume.h"

// Voxels are classified once into above/not-above bits, 64 rows of z at a
// time, and transposed into bit strings along z per (x, y), held for the whole
// volume: 64 cells of a column are then tested with a few word operations (a
// cell is crossed unless its eight corner bits agree), on any thread, with no
// buffer of its own.  Only crossed cells are decoded and handed on.

namespace {

// Triangles per corner pattern, from generate_cell_triangles on the unit cell.
struct triangle_table {
    int count[256];
    triangle_table() {
        for (int code = 0; code < 256; ++code) {
            const cell c = unit_cell(code);
            triangle tri[12];
            count[code] = generate_cell_triangles(tri, c, 0);
        }
    }
};

const triangle_table &tetra_triangle_table() {
    static const triangle_table counts;
    return counts;
}

// Bit i set when p[i] > iso, for 64 bytes.
inline uint64_t above_mask(const unsigned char *p, unsigned char iso) {
#if defined(__SSE2__)
    // Unsigned compare as signed after flipping the top bits.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(iso ^ 0x80));
    uint64_t m = 0;
    for (int q = 0; q < 4; ++q) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q));
        __m128i gt = _mm_cmpgt_epi8(_mm_xor_si128(v, bias), limit);
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(gt))) << (16 * q);
    }
    return m;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] > iso) << i;
    return m;
#endif
}

// The geometry of one walk.
struct grid {
    walk_samples samples;
    int nx, ny, nz;
    int row_words;              // 64-bit words per classified row of x
    int words;                  // 64-bit words per bit column along z
    const int *cell_triangles;  // per corner pattern; null: the tetrahedra's
};

// Classifies bytes: words q_begin <= q < q_end of row zy (zy = z * ny + y)
// into out[q - q_begin], each holding the above bits of voxels x = 64 q ..
// 64 q + 63, zeros past the row's end.
void classify_byte_row(const grid &g, unsigned char iso, size_t zy, int q_begin, int q_end,
                       uint64_t *out) {
    const int full = g.nx / 64, tail = g.nx % 64;
    const unsigned char *voxels = static_cast<const unsigned char *>(g.samples.data);
    const unsigned char *row = voxels + zy * g.nx;
    const int whole = std::min(q_end, full);
    for (int q = q_begin; q < whole; ++q) out[q - q_begin] = above_mask(row + 64 * q, iso);
    if (q_end <= full) return;
    const unsigned char *rest = row + 64 * full;
    const unsigned char *end = voxels + static_cast<size_t>(g.nx) * g.ny * g.nz;
    if (end - rest >= 64) {
        // The read runs on into the next row; those bits are masked off.
        out[full - q_begin] = above_mask(rest, iso) & ((uint64_t(1) << tail) - 1);
    } else {
        unsigned char padded[64] = {};
        std::memcpy(padded, rest, tail);
        out[full - q_begin] = above_mask(padded, iso);
    }
}

// Classifies samples of type T the same way: above when greater than
// `threshold`, in T's own terms (an integer threshold for integer samples).
template <class T, class L>
void classify_typed_row(const grid &g, L threshold, size_t zy, int q_begin, int q_end,
                        uint64_t *out) {
    const T *row = static_cast<const T *>(g.samples.data) + zy * g.nx;
    for (int q = q_begin; q < q_end; ++q) {
        const int n = std::min(64, g.nx - 64 * q);
        uint64_t m = 0;
        for (int i = 0; i < n; ++i) m |= static_cast<uint64_t>(row[64 * q + i] > threshold) << i;
        out[q - q_begin] = m;
    }
}

// An integer sample is above `level` when it is above its floor; held within
// the type's range, one below its least value meaning every sample.
template <class T>
int64_t integer_threshold(double level) {
    const double lo = double(std::numeric_limits<T>::min()) - 1;
    const double hi = double(std::numeric_limits<T>::max());
    return static_cast<int64_t>(std::floor(std::clamp(level, lo, hi)));
}

// In place: bit c of a[r] becomes bit r of a[c].
inline void Transpose64(uint64_t a[64]) {
    uint64_t m = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
    }
}

inline int bit_count(uint64_t v) { return __builtin_popcountll(v); }

// Words of x classified per row at a time, as 64 rows of z: 16 KB.
constexpr int kClassifiedWords = 32;

// Rows of y classified together, so that each plane of z is read a run of
// rows at a time.
int rows_together(const grid &g) {
    return std::max(1, kClassifiedWords / std::min(g.row_words, kClassifiedWords));
}

// Classifies the voxels of the parts first <= part < end into bit columns
// along z: bits[(x * ny + y) * words + w] holds the above bits of voxels
// (x, y, 64 w .. 64 w + 63), zeros past the volume's end.  Part p is z word
// p % words of rows_together rows of y from p / words times that.  Rows are
// classified a segment of x words at a time, 64 rows of z together, then
// turned into columns 64 planes at a time.
template <class classify_row>
void classify_columns(const grid &g, const classify_row &classify, uint64_t *bits, size_t first,
                      size_t end) {
    uint64_t rows[64 * kClassifiedWords];
    uint64_t column[64];
    const int together = rows_together(g);
    const int segment = std::min(g.row_words, kClassifiedWords);
    const size_t plane = static_cast<size_t>(g.ny) * g.words;
    for (size_t part = first; part < end; ++part) {
        const int y0 = static_cast<int>(part / g.words) * together;
        const int w = static_cast<int>(part % g.words);
        const int ys = std::min(together, g.ny - y0);
        for (int q0 = 0; q0 < g.row_words; q0 += segment) {
            const int n = std::min(segment, g.row_words - q0);
            // rows[(dz * ys + dy) * n + q - q0]: word q of row (y0 + dy, 64 w + dz).
            for (int dz = 0; dz < 64; ++dz) {
                const int z = 64 * w + dz;
                uint64_t *to = &rows[static_cast<size_t>(dz) * ys * n];
                if (z >= g.nz) {
                    std::fill(to, to + ys * n, 0);
                    continue;
                }
                for (int dy = 0; dy < ys; ++dy)
                    classify(static_cast<size_t>(z) * g.ny + y0 + dy, q0, q0 + n, to + dy * n);
            }
            for (int dy = 0; dy < ys; ++dy) {
                for (int q = q0; q < q0 + n; ++q) {
                    for (int dz = 0; dz < 64; ++dz)
                        column[dz] = rows[(static_cast<size_t>(dz) * ys + dy) * n + (q - q0)];
                    Transpose64(column);
                    const int planes = std::min(64, g.nx - 64 * q);
                    uint64_t *to =
                        bits + (static_cast<size_t>(64 * q) * g.ny + y0 + dy) * g.words + w;
                    for (int i = 0; i < planes; ++i) to[i * plane] = column[i];
                }
            }
        }
    }
}

// The same, for the walk's kind of samples.
void classify_columns(const grid &g, uint64_t *bits, size_t first, size_t end) {
    const double level = g.samples.level;
    const auto typed = [&](auto sample, auto threshold) {
        using T = decltype(sample);
        classify_columns(
            g,
            [&](size_t zy, int q0, int q1, uint64_t *out) {
                classify_typed_row<T>(g, threshold, zy, q0, q1, out);
            },
            bits, first, end);
    };
    switch (g.samples.kind) {
        case sample_kind::u8: {
            const int64_t t = integer_threshold<uint8_t>(level);
            if (t < 0) return typed(uint8_t(), int(t));
            const unsigned char iso = static_cast<unsigned char>(t);
            return classify_columns(
                g,
                [&](size_t zy, int q0, int q1, uint64_t *out) {
                    classify_byte_row(g, iso, zy, q0, q1, out);
                },
                bits, first, end);
        }
        case sample_kind::i8:
            return typed(int8_t(), int(integer_threshold<int8_t>(level)));
        case sample_kind::u16:
            return typed(uint16_t(), int(integer_threshold<uint16_t>(level)));
        case sample_kind::i16:
            return typed(int16_t(), int(integer_threshold<int16_t>(level)));
        case sample_kind::f32:
            return typed(float(), level);
        case sample_kind::f64:
            return typed(double(), level);
    }
}

// The rows of the tetrahedron table in marching_tetrahedra.cpp; the guard
// tests compare every count with the reference.
constexpr int kTetrahedra[6][4] = {{0, 1, 3, 7}, {0, 2, 6, 7}, {0, 1, 5, 7},
                                   {0, 2, 3, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

// Triangles in the cells marked in `cells`, given each corner's above bits per
// cell: per tetrahedron, one when an odd number of its corners is above, two
// when exactly two are.
inline long long count_triangles(const uint64_t corner[8], uint64_t cells) {
    long long n = 0;
    for (const auto &t : kTetrahedra) {
        const uint64_t a = corner[t[0]], b = corner[t[1]], c = corner[t[2]], d = corner[t[3]];
        const uint64_t odd = a ^ b ^ c ^ d;
        const uint64_t mixed = (a | b | c | d) & ~(a & b & c & d);
        n += bit_count(odd & cells) + 2 * bit_count(mixed & ~odd & cells);
    }
    return n;
}

// The corner pattern of cell `b` of a column word, from its corners' bits.
inline int cell_code(const uint64_t c[8], int b) {
    return int(c[0] >> b & 1) | int(c[1] >> b & 1) << 1 | int(c[2] >> b & 1) << 2 |
           int(c[3] >> b & 1) << 3 | int(c[4] >> b & 1) << 4 | int(c[5] >> b & 1) << 5 |
           int(c[6] >> b & 1) << 6 | int(c[7] >> b & 1) << 7;
}

// Walks the cell planes of one slab in the volume's bit columns: with a
// sink, hands it the crossed cells column by column until it takes no more;
// the rest, or everything without a sink, is only counted.  Returns the
// triangles.
// Built twice, with and without the popcnt instruction; the loader picks the
// one the processor runs.  Not in sanitizer builds: the picking runs before a
// sanitizer's runtime is ready.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VOXSURF_SANITIZED)
__attribute__((target_clones("popcnt", "default")))
#endif
long long
walk_slab(const grid &g, const uint64_t *bits, const surface_slab &slab, crossed_cell *column,
          crossed_cell_sink *sink) {
    const int ny = g.ny, nz = g.nz, words = g.words;
    const int *counts = g.cell_triangles ? g.cell_triangles : tetra_triangle_table().count;
    long long triangles = 0;
    bool taking = sink != nullptr;
    for (int x = slab.x_begin; x < slab.x_end; ++x) {
        for (int y = 0; y + 1 < ny; ++y) {
            const uint64_t *r0 = &bits[(static_cast<size_t>(x) * ny + y) * words];
            const uint64_t *r1 = &bits[(static_cast<size_t>(x + 1) * ny + y) * words];
            const uint64_t *r2 = r0 + words;  // row y + 1
            const uint64_t *r3 = r1 + words;
            int found = 0;
            for (int w = 0; w < words; ++w) {
                const bool last = w + 1 == words;
                const uint64_t a0 = r0[w], a1 = r1[w], a2 = r2[w], a3 = r3[w];
                // The same corners one step along z.
                const uint64_t s0 = a0 >> 1 | (last ? 0 : r0[w + 1] << 63);
                const uint64_t s1 = a1 >> 1 | (last ? 0 : r1[w + 1] << 63);
                const uint64_t s2 = a2 >> 1 | (last ? 0 : r2[w + 1] << 63);
                const uint64_t s3 = a3 >> 1 | (last ? 0 : r3[w + 1] << 63);
                const uint64_t all = a0 & a1 & a2 & a3 & s0 & s1 & s2 & s3;
                const uint64_t any = a0 | a1 | a2 | a3 | s0 | s1 | s2 | s3;
                uint64_t crossed = any & ~all;
                // Cells exist for z < nz - 1 only.
                const int cells = std::min(64, nz - 1 - 64 * w);
                if (cells < 64) crossed &= cells > 0 ? (uint64_t(1) << cells) - 1 : 0;
                if (crossed == 0) continue;  // most words: all inside or all outside
                const uint64_t c[8] = {a0, a1, a2, a3, s0, s1, s2, s3};
                if (!taking) {
                    // Counted only: the tetrahedra's counts come bit-parallel,
                    // another table's cell by cell.
                    if (!g.cell_triangles) {
                        triangles += count_triangles(c, crossed);
                        continue;
                    }
                    for (; crossed; crossed &= crossed - 1)
                        triangles += counts[cell_code(c, __builtin_ctzll(crossed))];
                    continue;
                }
                while (crossed) {
                    const int b = __builtin_ctzll(crossed);
                    crossed &= crossed - 1;
                    const int code = cell_code(c, b);
                    triangles += counts[code];
                    column[found++] = static_cast<crossed_cell>(64 * w + b) << 8 |
                                      static_cast<crossed_cell>(code);
                }
            }
            if (found > 0 && !sink->column(x, y, column, found)) taking = false;
        }
    }
    return triangles;
}

}  // namespace

cell unit_cell(int code) {
    cell c;
    for (int corner = 0; corner < 8; ++corner) {
        c.p[corner] = v3_create(float(corner & 1), float(corner >> 1 & 1), float(corner >> 2 & 1));
        c.value[corner] = (code >> corner & 1) ? 1 : 0;
    }
    return c;
}

uint64_t isosurface_walk::above() const {
    uint64_t n = above_without_cells_;
    for (uint64_t bits : bits_) n += static_cast<uint64_t>(bit_count(bits));
    return n;
}

long long isosurface_walk::count(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                 unsigned char iso, int threads) {
    walk_options options;
    options.threads = threads;
    return run(voxels, dim_x, dim_y, dim_z, iso, options,
               [](const surface_slab &, int) -> crossed_cell_sink * { return nullptr; });
}

long long isosurface_walk::count_two(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                     unsigned char iso, int threads, const int *other_triangles,
                                     long long *other) {
    VOXSURF_CHECK(other_triangles != nullptr && other != nullptr);
    // Each slab's sink adds up its cells' triangles of the other table while
    // the walk counts its own.
    struct counter : crossed_cell_sink {
        const int *per_code = nullptr;
        long long triangles = 0;
        bool column(int, int, const crossed_cell *cells, int count) override {
            for (int c = 0; c < count; ++c) triangles += per_code[crossed_cell_code(cells[c])];
            return true;
        }
    };
    std::vector<counter> counters(static_cast<size_t>(most_slabs(threads)));
    for (counter &c : counters) c.per_code = other_triangles;
    walk_options options;
    options.threads = threads;
    const long long own = run(voxels, dim_x, dim_y, dim_z, iso, options,
                              [&](const surface_slab &, int index) -> crossed_cell_sink * {
                                  return &counters[static_cast<size_t>(index)];
                              });
    *other = 0;
    for (const counter &c : counters) *other += c.triangles;
    return own;
}

long long isosurface_walk::run(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                               unsigned char iso, const walk_options &options,
                               const sink_for_slab &sink_for) {
    return run(walk_samples{voxels, sample_kind::u8, double(iso)}, dim_x, dim_y, dim_z, options,
               sink_for);
}

long long isosurface_walk::run(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                               const walk_options &options, const sink_for_slab &sink_for) {
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    VOXSURF_CHECK(sink_for != nullptr);
    slabs_.clear();
    above_without_cells_ = 0;
    // No cells; and an empty volume may still have one huge dimension.
    if (dim_x < 2 || dim_y < 2 || dim_z < 2) {
        bits_.clear();
        const uint64_t count = uint64_t(dim_x) * uint64_t(dim_y) * uint64_t(dim_z);
        for (uint64_t i = 0; i < count && samples.data != nullptr; ++i)
            above_without_cells_ += sample_value(samples, i) > samples.level;
        return 0;
    }
    VOXSURF_CHECK(samples.data != nullptr);
    const grid g{
        samples, dim_x, dim_y, dim_z, (dim_x + 63) / 64, (dim_z + 63) / 64, options.cell_triangles};
    const int planes = dim_x - 1;
    const int threads = std::max(1, std::min(options.threads, planes));

    // Slabs: one per thread would leave threads idle where the surface is
    // thin, so several per thread, taken in turn; at least a few planes each.
    const int wanted = threads == 1 ? 1 : std::min(most_slabs(threads), std::max(1, planes / 8));
    for (int s = 0; s < wanted; ++s) {
        surface_slab slab;
        slab.x_begin = static_cast<int>(static_cast<long long>(planes) * s / wanted);
        slab.x_end = static_cast<int>(static_cast<long long>(planes) * (s + 1) / wanted);
        if (slab.x_end > slab.x_begin) slabs_.push_back(slab);
    }

    if (columns_.size() < static_cast<size_t>(threads)) columns_.resize(threads);
    for (int t = 0; t < threads; ++t) {
        if (columns_[t].size() < static_cast<size_t>(g.nz)) columns_[t].resize(g.nz);
    }

    // Classify into bit columns: the parts (rows of y, z word) are
    // independent, so the threads share them out.
    bits_.resize(static_cast<size_t>(g.nx) * g.ny * g.words);
    const int together = rows_together(g);
    const size_t parts = static_cast<size_t>((g.ny + together - 1) / together) * g.words;
    run_on_threads(threads, [&](int t) {
        classify_columns(g, bits_.data(), parts * t / threads, parts * (t + 1) / threads);
    });

    // Each pass takes the slabs in turn from a shared counter.
    auto pass = [&](bool emit) {
        std::atomic<int> next{0};
        run_on_threads(threads, [&](int t) {
            for (int s = next++; s < static_cast<int>(slabs_.size()); s = next++) {
                surface_slab &slab = slabs_[s];
                crossed_cell_sink *sink = emit ? sink_for(slab, s) : nullptr;
                if (emit && options.count_first && sink == nullptr) continue;
                slab.triangles = walk_slab(g, bits_.data(), slab, columns_[t].data(), sink);
                if (sink) sink->finish();
            }
            if (emit && options.once) {
                std::vector<crossed_cell>().swap(columns_[t]);
                if (options.thread_done) options.thread_done();
            }
        });
    };
    if (options.count_first) {
        pass(false);
        long long before = 0;
        for (surface_slab &slab : slabs_) {
            slab.first_triangle = before;
            before += slab.triangles;
        }
        if (options.counted) options.counted(before);
    }
    pass(true);
    long long total = 0;
    for (const surface_slab &slab : slabs_) total += slab.triangles;
    return total;
}
