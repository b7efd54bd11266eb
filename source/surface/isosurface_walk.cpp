#include "surface/isosurface_walk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "surface/cube_counts.h"
#include "util/check.h"
#include "util/parallel.h"
#include "util/progress_line.h"
#include "volume.h"

// Voxels are classified once into above/not-above bits, 64 rows of z at a
// time, and transposed into bit strings along z per (x, y), held for the whole
// volume: 64 cells of a column are then tested with a few word operations (a
// cell is crossed unless its eight corner bits agree), on any thread, with no
// buffer of its own.  Only crossed cells are decoded and handed on.

namespace {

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
    int row_words;  // 64-bit words per classified row of x
    int words;      // 64-bit words per bit column along z
    cell_cut cut;
    bool z_major = false;  // classification parts z word first (walk_options::bands)
    int z_first = 0;       // bands': their first plane of the volume, as cells are handed on
    int band_first = 0;    // and their first band, in word 0
};

// Classifies bytes: words q_begin <= q < q_end of row zy (zy = z * ny + y)
// into out[q - q_begin], each holding word_of's bits of voxels x = 64 q ..
// 64 q + 63 (the above bits, say), zeros past the row's end; word_of(p) gives
// 0 for 64 bytes of 0.
template <class word_of_bytes>
void classify_byte_row(const grid &g, const word_of_bytes &word_of, size_t zy, int q_begin,
                       int q_end, uint64_t *out) {
    const int full = g.nx / 64, tail = g.nx % 64;
    const unsigned char *voxels = static_cast<const unsigned char *>(g.samples.data);
    const unsigned char *row = voxels + zy * g.nx;
    const int whole = std::min(q_end, full);
    for (int q = q_begin; q < whole; ++q) out[q - q_begin] = word_of(row + 64 * q);
    if (q_end <= full) return;
    const unsigned char *rest = row + 64 * full;
    const unsigned char *end = voxels + static_cast<size_t>(g.nx) * g.ny * g.nz;
    if (end - rest >= 64) {
        // The read runs on into the next row; those bits are masked off.
        out[full - q_begin] = word_of(rest) & ((uint64_t(1) << tail) - 1);
    } else {
        unsigned char padded[64] = {};
        std::memcpy(padded, rest, tail);
        out[full - q_begin] = word_of(padded);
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
int rows_together(int x_words) {
    return std::max(1, kClassifiedWords / std::min(x_words, kClassifiedWords));
}

// A box of the volume's bit columns: x words q_first <= q < q_last and rows
// y_first <= y < y_last of y, every z; a negative end is the volume's.
struct column_box {
    int q_first = 0, q_last = -1, y_first = 0, y_last = -1;
};

// Classifies the voxels of the parts first <= part < end of `box` into bit
// columns along z: bits[(x * ny + y) * words + w] holds the above bits of
// voxels (x, y, 64 w .. 64 w + 63), zeros past the volume's end, x and y
// counted from the box's corner and ny its rows.  Part p is z word
// p % words of rows_together rows of y from p / words times that.  Rows are
// classified a segment of x words at a time, 64 rows of z together, then
// turned into columns 64 planes at a time.  With several bit planes of each
// voxel (`count`, at most kBitPlanes), classify writes plane b's words at
// b * its stride, and plane b's columns go to bits + b * plane_words.
constexpr int kBitPlanes = 4;
template <class classify_row>
void classify_columns(const grid &g, const classify_row &classify, uint64_t *bits, size_t first,
                      size_t end, int count = 1, size_t plane_words = 0, column_box box = {}) {
    constexpr size_t kStride = 64 * kClassifiedWords;
    uint64_t rows[kBitPlanes * kStride];
    uint64_t column[64];
    const int q_first = box.q_first, q_last = box.q_last < 0 ? g.row_words : box.q_last;
    const int y_first = box.y_first, y_last = box.y_last < 0 ? g.ny : box.y_last;
    const int together = rows_together(q_last - q_first);
    const int segment = std::min(q_last - q_first, kClassifiedWords);
    const int ny = y_last - y_first;
    const size_t plane = static_cast<size_t>(ny) * g.words;
    const size_t groups = static_cast<size_t>((y_last - y_first + together - 1) / together);
    for (size_t part = first; part < end; ++part) {
        const int y0 =
            y_first + static_cast<int>(g.z_major ? part % groups : part / g.words) * together;
        const int w = static_cast<int>(g.z_major ? part / groups : part % g.words);
        const int ys = std::min(together, y_last - y0);
        for (int q0 = q_first; q0 < q_last; q0 += segment) {
            const int n = std::min(segment, q_last - q0);
            // rows[(dz * ys + dy) * n + q - q0]: word q of row (y0 + dy, 64 w + dz).
            for (int dz = 0; dz < 64; ++dz) {
                const int z = 64 * w + dz;
                uint64_t *to = &rows[static_cast<size_t>(dz) * ys * n];
                if (z >= g.nz) {
                    for (int b = 0; b < count; ++b)
                        std::fill(to + b * kStride, to + b * kStride + ys * n, 0);
                    continue;
                }
                for (int dy = 0; dy < ys; ++dy)
                    classify(static_cast<size_t>(z) * g.ny + y0 + dy, q0, q0 + n, to + dy * n,
                             kStride);
            }
            for (int b = 0; b < count; ++b) {
                const uint64_t *from = rows + b * kStride;
                for (int dy = 0; dy < ys; ++dy) {
                    for (int q = q0; q < q0 + n; ++q) {
                        for (int dz = 0; dz < 64; ++dz)
                            column[dz] = from[(static_cast<size_t>(dz) * ys + dy) * n + (q - q0)];
                        Transpose64(column);
                        const int planes = std::min(64, g.nx - 64 * q);
                        uint64_t *to =
                            bits + b * plane_words +
                            (static_cast<size_t>(64 * (q - q_first)) * ny + y0 - y_first + dy) *
                                g.words +
                            w;
                        for (int i = 0; i < planes; ++i) to[i * plane] = column[i];
                    }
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
            [&](size_t zy, int q0, int q1, uint64_t *out, size_t) {
                classify_typed_row<T>(g, threshold, zy, q0, q1, out);
            },
            bits, first, end);
    };
    switch (g.samples.kind) {
        case sample_kind::u8: {
            const int64_t t = integer_threshold<uint8_t>(level);
            if (t < 0) return typed(uint8_t(), int(t));
            const unsigned char iso = static_cast<unsigned char>(t);
            const auto above = [iso](const unsigned char *p) { return above_mask(p, iso); };
            return classify_columns(
                g,
                [&](size_t zy, int q0, int q1, uint64_t *out, size_t) {
                    classify_byte_row(g, above, zy, q0, q1, out);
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
    // A band's cells lie in its own word of the bands' grid, the plane
    // after them in the next.
    const int w_begin = slab.band < 0 ? 0 : slab.band - g.band_first;
    const int w_end = slab.band < 0 ? words : w_begin + 1;
    long long triangles = 0;
    bool taking = sink != nullptr;
    for (int x = slab.x_begin; x < slab.x_end; ++x) {
        for (int y = 0; y + 1 < ny; ++y) {
            const uint64_t *r0 = &bits[(static_cast<size_t>(x) * ny + y) * words];
            const uint64_t *r1 = &bits[(static_cast<size_t>(x + 1) * ny + y) * words];
            const uint64_t *r2 = r0 + words;  // row y + 1
            const uint64_t *r3 = r1 + words;
            int found = 0;
            for (int w = w_begin; w < w_end; ++w) {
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
                // Counted bit-parallel, whether handed on or not.
                triangles += g.cut == cell_cut::cubes ? count_cube_triangles(c, crossed)
                                                      : count_triangles(c, crossed);
                if (!taking) continue;
                while (crossed) {
                    const int b = __builtin_ctzll(crossed);
                    crossed &= crossed - 1;
                    const int code = cell_code(c, b);
                    column[found++] = static_cast<crossed_cell>(g.z_first + 64 * w + b) << 8 |
                                      static_cast<crossed_cell>(code);
                }
            }
            if (found > 0 && !sink->column(x, y, column, found)) taking = false;
        }
    }
    return triangles;
}

// `wanted` slabs of `planes` cell planes, as even as they cut.
std::vector<surface_slab> slabs_in(int planes, int wanted) {
    std::vector<surface_slab> slabs;
    for (int s = 0; s < wanted; ++s) {
        surface_slab slab;
        slab.x_begin = static_cast<int>(static_cast<long long>(planes) * s / wanted);
        slab.x_end = static_cast<int>(static_cast<long long>(planes) * (s + 1) / wanted);
        if (slab.x_end > slab.x_begin) slabs.push_back(slab);
    }
    return slabs;
}
// The slabs of `planes` cell planes for `threads` threads: one per thread
// would leave threads idle where the surface is thin, so several per thread,
// taken in turn; at least a few planes each.
std::vector<surface_slab> slabs_of(int planes, int threads) {
    return slabs_in(
        planes,
        threads == 1 ? 1 : std::min(isosurface_walk::most_slabs(threads), std::max(1, planes / 8)));
}

// Rows of y in each box count_levels classifies and walks at a time.
constexpr int kBoxRows = 64;

// The most distinct levels count_levels takes in one walk: ranks 0 to 15 in
// four bit planes.
constexpr int kMostLevels = 15;
constexpr int kRankPlanes = kBitPlanes;

// The bit planes of each voxel's rank among the sorted levels (how many it
// is above), for 64 bytes, into w[0 .. count): each byte's rank is summed from
// its compares with every level, and bit b of the ranks is the top bit of
// each byte once they are moved up by 7 - b.  Bytes are compared as signed
// once their top bits are flipped.
inline void rank_planes(const unsigned char *p, const unsigned char *levels, int level_count,
                        int count, uint64_t *w) {
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i v[4], r[4];
    for (int q = 0; q < 4; ++q) {
        v[q] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q)), bias);
        r[q] = _mm_setzero_si128();
    }
    for (int i = 0; i < level_count; ++i) {
        const __m128i limit = _mm_set1_epi8(static_cast<char>(levels[i] ^ 0x80));
        for (int q = 0; q < 4; ++q) r[q] = _mm_sub_epi8(r[q], _mm_cmpgt_epi8(v[q], limit));
    }
    for (int b = 0; b < count; ++b) {
        const __m128i shift = _mm_cvtsi32_si128(7 - b);
        uint64_t m = 0;
        for (int q = 0; q < 4; ++q) {
            m |= uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(_mm_sll_epi16(r[q], shift))))
                 << (16 * q);
        }
        w[b] = m;
    }
#else
    for (int b = 0; b < count; ++b) w[b] = 0;
    for (int k = 0; k < 64; ++k) {
        int rank = 0;
        for (int i = 0; i < level_count; ++i) rank += p[k] > levels[i];
        for (int b = 0; b < count; ++b) w[b] |= uint64_t(rank >> b & 1) << k;
    }
#endif
}

// Row zy's rank planes, words q_begin <= q < q_end, into out[b * stride + q -
// q_begin], as classify_byte_row classifies a row.
void classify_rank_row(const grid &g, const std::vector<unsigned char> &levels, int count,
                       size_t zy, int q_begin, int q_end, uint64_t *out, size_t stride) {
    const int level_count = static_cast<int>(levels.size());
    uint64_t w[kRankPlanes];
    const auto put = [&](int q, uint64_t mask) {
        for (int b = 0; b < count; ++b) out[b * stride + size_t(q - q_begin)] = w[b] & mask;
    };
    const int full = g.nx / 64, tail = g.nx % 64;
    const unsigned char *voxels = static_cast<const unsigned char *>(g.samples.data);
    const unsigned char *row = voxels + zy * g.nx;
    const int whole = std::min(q_end, full);
    for (int q = q_begin; q < whole; ++q) {
        rank_planes(row + 64 * q, levels.data(), level_count, count, w);
        put(q, ~uint64_t(0));
    }
    if (q_end <= full) return;
    const unsigned char *rest = row + 64 * full;
    const unsigned char *end = voxels + static_cast<size_t>(g.nx) * g.ny * g.nz;
    if (end - rest >= 64) {
        rank_planes(rest, levels.data(), level_count, count, w);
    } else {
        unsigned char padded[64] = {};
        std::memcpy(padded, rest, tail);
        rank_planes(padded, levels.data(), level_count, count, w);
    }
    put(full, (uint64_t(1) << tail) - 1);
}

// Per corner word, the above bits at level i (rank > i), from the rank's
// bit planes, highest first.
// Branch-free, so that with a known count it unrolls.
template <int Count>
inline uint64_t rank_above(const uint64_t *planes, int i) {
    uint64_t greater = 0, equal = ~uint64_t(0);
    for (int b = Count - 1; b >= 0; --b) {
        const uint64_t one = ~((uint64_t(i) >> b & 1) - 1);  // all ones where bit b of i is
        greater |= equal & planes[b] & ~one;
        equal &= ~(planes[b] ^ one);
    }
    return greater;
}

// The least and greatest rank of the cells `valid` marks, over their eight
// corners, from the corners' rank planes (corner[b][k]), highest bit first.
template <int Count>
inline void rank_bounds(const uint64_t corner[][8], uint64_t valid, int *lo, int *hi) {
    uint64_t high[8], low[8];  // the lanes still tied for the greatest, the least
    for (int k = 0; k < 8; ++k) high[k] = low[k] = valid;
    *lo = *hi = 0;
    for (int b = Count - 1; b >= 0; --b) {
        uint64_t set = 0, clear = 0;
        for (int k = 0; k < 8; ++k) {
            set |= high[k] & corner[b][k];
            clear |= low[k] & ~corner[b][k];
        }
        if (set != 0) {
            *hi |= 1 << b;
            for (int k = 0; k < 8; ++k) high[k] &= corner[b][k];
        }
        if (clear != 0) {
            for (int k = 0; k < 8; ++k) low[k] &= ~corner[b][k];
        } else {
            *lo |= 1 << b;
        }
    }
}

// Every level's triangles in one slab's cell planes, from the rank planes.
template <int PlaneCount>
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VOXSURF_SANITIZED)
__attribute__((target_clones("popcnt", "default")))
#endif
void walk_slab_levels(const grid &g, const uint64_t *const *planes, int level_count,
                      const surface_slab &slab,
                      isosurface_walk::level_triangles *out) {
    constexpr int plane_count = PlaneCount;
    const int ny = g.ny, nz = g.nz, words = g.words;
    for (int x = slab.x_begin; x < slab.x_end; ++x) {
        for (int y = 0; y + 1 < ny; ++y) {
            const size_t at0 = (static_cast<size_t>(x) * ny + y) * words;
            const size_t at1 = (static_cast<size_t>(x + 1) * ny + y) * words;
            for (int w = 0; w < words; ++w) {
                const bool last = w + 1 == words;
                const int cells = std::min(64, nz - 1 - 64 * w);
                if (cells <= 0) continue;
                const uint64_t valid = cells < 64 ? (uint64_t(1) << cells) - 1 : ~uint64_t(0);
                // Each plane's eight corner words: rows y and y + 1 of planes
                // x and x + 1, then the same one step along z.
                uint64_t corner[kRankPlanes][8];
                uint64_t differ = 0;
                for (int b = 0; b < plane_count; ++b) {
                    const uint64_t *p = planes[b];
                    const size_t at[4] = {at0 + w, at1 + w, at0 + words + w, at1 + words + w};
                    for (int c = 0; c < 4; ++c) {
                        corner[b][c] = p[at[c]];
                        corner[b][c + 4] = p[at[c]] >> 1 | (last ? 0 : p[at[c] + 1] << 63);
                    }
                    for (int c = 1; c < 8; ++c) differ |= corner[b][c] ^ corner[b][0];
                }
                // Corners of one rank cross no level: most words.
                if ((differ & valid) == 0) continue;
                // Only the levels between the least and the greatest rank
                // of the word's corners can be crossed: i with lo <= i < hi.
                int lo = 0, hi = 0;
                rank_bounds<PlaneCount>(corner, valid, &lo, &hi);
                for (int i = lo; i < std::min(hi, level_count); ++i) {
                    uint64_t c[8];
                    for (int k = 0; k < 8; ++k) {
                        uint64_t bits[kRankPlanes];
                        for (int b = 0; b < plane_count; ++b) bits[b] = corner[b][k];
                        c[k] = rank_above<PlaneCount>(bits, i);
                    }
                    const uint64_t all = c[0] & c[1] & c[2] & c[3] & c[4] & c[5] & c[6] & c[7];
                    const uint64_t any = c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7];
                    uint64_t crossed = any & ~all & valid;
                    if (crossed == 0) continue;
                    out[i].own += count_triangles(c, crossed);
                    out[i].other += count_cube_triangles(c, crossed);
                }
            }
        }
    }
}

}  // namespace

std::vector<isosurface_walk::level_triangles> isosurface_walk::count_levels(
    const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
    const std::vector<unsigned char> &levels, int threads) {
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0 && threads >= 1);
    std::vector<unsigned char> distinct = levels;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    VOXSURF_CHECK(distinct.size() <= size_t(kMostLevels));
    std::vector<level_triangles> found(distinct.size());
    if (!distinct.empty() && dim_x >= 2 && dim_y >= 2 && dim_z >= 2) {
        VOXSURF_CHECK(voxels != nullptr);
        const grid g{walk_samples{voxels, sample_kind::u8, 0},
                     dim_x,
                     dim_y,
                     dim_z,
                     (dim_x + 63) / 64,
                     (dim_z + 63) / 64,
                     cell_cut::tetrahedra};
        int plane_count = 1;
        while ((size_t(1) << plane_count) <= distinct.size()) ++plane_count;
        const int count = static_cast<int>(distinct.size());
        // The walk of a box's cells, unrolled for each number of planes.
        auto walk = [&](const grid &box, const uint64_t *const *planes, int x_end,
                        level_triangles *sums) {
            const surface_slab slab{0, x_end};
            switch (plane_count) {
                case 1:
                    return walk_slab_levels<1>(box, planes, count, slab, sums);
                case 2:
                    return walk_slab_levels<2>(box, planes, count, slab, sums);
                case 3:
                    return walk_slab_levels<3>(box, planes, count, slab, sums);
                default:
                    return walk_slab_levels<4>(box, planes, count, slab, sums);
            }
        };
        // Boxes of one x word's 64 planes by kBoxRows rows of y, every z,
        // taken in turn: each classified once, every 64 bytes against every
        // level into the rank's bit planes, and walked while they are in its
        // core's cache.  A box classifies one row more than it walks, the
        // first of the next; the cells between two boxes along x are walked
        // last, from their end planes, kept in pairs.  The bit planes of the
        // whole volume are never held.
        const int columns = g.row_words;
        const int blocks = std::max(1, (g.ny - 1 + kBoxRows - 1) / kBoxRows);
        const int boxes = columns * blocks;
        const int walkers = std::max(1, std::min(threads, boxes));
        const size_t plane = static_cast<size_t>(kBoxRows + 1) * g.words;  // of the most rows
        const size_t box_words = 64 * plane;
        // Pair (c, r), bit plane b: box (c, r)'s last plane, then box (c + 1, r)'s first.
        std::vector<uint64_t> pairs(static_cast<size_t>(std::max(columns - 1, 0)) * blocks *
                                    plane_count * 2 * plane);
        auto pair = [&](int c, int r, int b) {
            return pairs.data() +
                   ((static_cast<size_t>(c) * blocks + r) * plane_count + b) * 2 * plane;
        };
        // Rows [y_first, y_last) of block r, and the grid of its box.
        auto box_of = [&](int r, column_box *box) {
            box->y_first = r * kBoxRows;
            box->y_last = std::min(g.ny, box->y_first + kBoxRows + 1);
            grid sub = g;
            sub.ny = box->y_last - box->y_first;
            return sub;
        };
        std::vector<std::vector<level_triangles>> per_thread(
            static_cast<size_t>(walkers), std::vector<level_triangles>(distinct.size()));
        std::atomic<int> next{0};
        run_on_threads(walkers, [&](int t) {
            level_triangles *sums = per_thread[static_cast<size_t>(t)].data();
            fresh_vector<uint64_t> bits(box_words * static_cast<size_t>(plane_count));
            const uint64_t *planes[kRankPlanes];
            for (int b = 0; b < plane_count; ++b) planes[b] = bits.data() + box_words * b;
            for (int task = next++; task < boxes; task = next++) {
                const int c = task / blocks, r = task % blocks;
                column_box box{c, c + 1};
                const grid sub = box_of(r, &box);
                const size_t rows = static_cast<size_t>(sub.ny) * g.words;
                const int together = rows_together(1);
                const size_t parts =
                    static_cast<size_t>((sub.ny + together - 1) / together) * g.words;
                classify_columns(
                    g,
                    [&](size_t zy, int q0, int q1, uint64_t *out, size_t stride) {
                        classify_rank_row(g, distinct, plane_count, zy, q0, q1, out, stride);
                    },
                    bits.data(), 0, parts, plane_count, box_words, box);
                const int width = std::min(64, g.nx - 64 * c);
                walk(sub, planes, width - 1, sums);
                for (int b = 0; b < plane_count; ++b) {
                    const uint64_t *own = planes[b];
                    if (c + 1 < columns)
                        std::copy(own + (width - 1) * rows, own + width * rows, pair(c, r, b));
                    if (c > 0) std::copy(own, own + rows, pair(c - 1, r, b) + rows);
                }
            }
        });
        next = 0;
        run_on_threads(walkers, [&](int t) {
            for (int task = next++; task < (columns - 1) * blocks; task = next++) {
                const int c = task / blocks, r = task % blocks;
                column_box box;
                const grid sub = box_of(r, &box);
                // The pair's two planes lie side by side, as a box's.
                const uint64_t *planes[kRankPlanes];
                for (int b = 0; b < plane_count; ++b) planes[b] = pair(c, r, b);
                walk(sub, planes, 1, per_thread[static_cast<size_t>(t)].data());
            }
        });
        for (const auto &counts : per_thread) {
            for (size_t i = 0; i < counts.size(); ++i) {
                found[i].own += counts[i].own;
                found[i].other += counts[i].other;
            }
        }
        slabs_.clear();  // no walk of slabs to report
    }
    // In the order asked, repeats included.
    std::vector<level_triangles> out;
    for (unsigned char level : levels)
        out.push_back(found[static_cast<size_t>(
            std::lower_bound(distinct.begin(), distinct.end(), level) - distinct.begin())]);
    return out;
}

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

long long isosurface_walk::run(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                               unsigned char iso, const walk_options &options,
                               const sink_for_slab &sink_for) {
    return run(walk_samples{voxels, sample_kind::u8, double(iso)}, dim_x, dim_y, dim_z, options,
               sink_for);
}

namespace {

// The parts of a classification taken at a time: at least two per thread,
// so that none waits long for the last; at most 256, so that a progress line
// moves; and no fewer than that allows, so that a thread reads long runs of
// each plane.
size_t piece_of(size_t parts, int threads) {
    return std::clamp<size_t>(parts / (2 * static_cast<size_t>(threads)), 1, 256);
}

// Asks the system to read in the memory at [p, p + n) ahead of its use:
// where it is a file's, its pages come in behind the caller's work.
void ask_for(const char *p, size_t n) {
#if defined(MADV_WILLNEED)
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_WILLNEED);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace

long long isosurface_walk::run_steps(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                                     const walk_options &options, const sink_for_slab &sink_for,
                                     int threads) {
    // In steps: the whole volume in one, or in bands a few at a time, as
    // many as options.band_bytes of samples hold (the bands, and so the
    // output, stay the same whatever that is).  A step's planes are
    // classified (and the plane after them, for its last cells), its slabs
    // counted, then handed on in turn, band after band, before the next
    // step's planes are read: only a step's bit columns are held, and its
    // samples are read while they are fresh.
    const bool banded = options.bands;
    const int bands = banded ? band_count(dim_z) : 1;
    // Of a walk split over processes, only some bands: the same as in the
    // whole walk, so that the parts joined are the whole.
    const int band_begin = banded ? std::clamp(options.band_begin, 0, bands) : 0;
    const int band_end = banded ? std::clamp(options.band_end, band_begin, bands) : bands;
    const size_t plane = static_cast<size_t>(dim_x) * dim_y;
    const size_t bytes = sample_kind_bytes(samples.kind);
    const size_t per_band = static_cast<size_t>(kBandCells) * plane * bytes;
    const int step =
        banded ? static_cast<int>(std::clamp<size_t>(
                     options.band_bytes / std::max<size_t>(per_band, 1), 1, size_t(bands)))
               : 1;
    // The same slabs of x in every band, as many as make the slabs of a
    // step those of a walk without bands.
    const std::vector<surface_slab> across =
        !banded || threads == 1
            ? slabs_
            : slabs_in(dim_x - 1,
                       std::max(1, std::min(static_cast<int>(slabs_.size()),
                                            (static_cast<int>(slabs_.size()) + step - 1) / step)));
    const int row_words = (dim_x + 63) / 64;
    const int together = rows_together(row_words);
    const size_t groups = static_cast<size_t>((dim_y + together - 1) / together);
    // The progress counts parts of the classification, and as many for each
    // pass over a step's slabs, slab s taking its share.
    const int passes = options.count_first ? 2 : 1;
    const int walked_z =
        banded ? std::min(dim_z, kBandCells * band_end) - kBandCells * band_begin : dim_z;
    std::unique_ptr<progress_line> progress;
    if (options.progress)
        progress = std::make_unique<progress_line>(
            options.progress, groups * static_cast<size_t>((walked_z + 63) / 64) * (1 + passes));
    // Every slab, band after band, known before any is walked.
    slabs_.clear();
    for (int band = band_begin; band < band_end; ++band) {
        for (surface_slab slab : across) {
            slab.band = banded ? band : -1;
            slabs_.push_back(slab);
        }
    }
    long long before = 0;
    for (int first_band = band_begin; first_band < band_end; first_band += step) {
        const int count = std::min(step, band_end - first_band);
        const int z0 = kBandCells * first_band;
        const int own = banded ? std::min(kBandCells * count, dim_z - z0) : dim_z;
        const int planes = std::min(own + 1, dim_z - z0);
        walk_samples part = samples;
        if (options.planes_of) {
            part = options.planes_of(z0, planes);
            VOXSURF_CHECK(part.first_plane == z0 && part.data != nullptr &&
                          part.kind == samples.kind);
        } else {
            VOXSURF_CHECK(z0 >= samples.first_plane);
            part.data = static_cast<const char *>(samples.data) +
                        static_cast<size_t>(z0 - samples.first_plane) * plane * bytes;
            part.first_plane = z0;
        }
        // The next step's planes, asked for now: a volume read from its file
        // comes in while this one is walked.
        if (first_band + count < band_end && !options.planes_of) {
            const int z1 = z0 + own;
            ask_for(
                static_cast<const char *>(samples.data) +
                    static_cast<size_t>(z1 - samples.first_plane) * plane * bytes,
                static_cast<size_t>(std::min(kBandCells * step + 1, dim_z - z1)) * plane * bytes);
        }
        grid g{part, dim_x, dim_y, planes, row_words, (planes + 63) / 64, options.cut};
        g.z_major = banded;
        g.z_first = z0;
        g.band_first = first_band;
        bits_.resize(plane * g.words);
        // The step's own planes, a word each 64; of a plane after them, the
        // word after takes only its first bit, classified here alone.
        const int own_words = (own + 63) / 64;
        const size_t parts = groups * static_cast<size_t>(own_words);
        const size_t piece = piece_of(parts, threads);
        std::atomic<size_t> next_piece{0};
        run_on_threads(threads, [&](int) {
            for (size_t first = piece * next_piece++; first < parts; first = piece * next_piece++) {
                const size_t last = std::min(parts, first + piece);
                classify_columns(g, bits_.data(), first, last);
                if (progress) progress->advance(last - first);
            }
        });
        if (g.words > own_words) {
            // A column of x at a time: its bits lie together.
            const size_t after = static_cast<size_t>(own) * plane;
            const int words = g.words;
            std::atomic<int> next_x{0};
            run_on_threads(threads, [&](int) {
                for (int x = next_x++; x < dim_x; x = next_x++) {
                    uint64_t *column =
                        bits_.data() + static_cast<size_t>(x) * dim_y * words + own_words;
                    for (int y = 0; y < dim_y; ++y) {
                        const size_t i = after + static_cast<size_t>(y) * dim_x + x;
                        column[static_cast<size_t>(words) * y] =
                            sample_value(part, i) > part.level ? 1 : 0;
                    }
                }
            });
        }
        // In bands, the samples above in the step's own planes (the last
        // step holds the volume's last plane too), before the bits go; a
        // walk in one step keeps its bits, which above() counts.
        const bool last = first_band + count == band_end;
        if (banded) {
            const int counted_words = first_band + count == bands ? g.words : own_words;
            for (size_t c = 0; c < plane; ++c) {
                for (int w = 0; w < counted_words; ++w)
                    above_without_cells_ +=
                        static_cast<uint64_t>(bit_count(bits_[c * g.words + w]));
            }
        }
        // The step's slabs.
        const int index_base = (first_band - band_begin) * static_cast<int>(across.size());
        surface_slab *const slabs = slabs_.data() + index_base;
        const size_t slab_count = static_cast<size_t>(count) * across.size();
        auto share = [&](size_t s) {
            return parts * (s + 1) / slab_count - parts * s / slab_count;
        };
        // Each pass takes the step's slabs in turn from a shared counter.
        auto pass = [&](bool emit) {
            std::atomic<int> next{0};
            run_on_threads(threads, [&](int t) {
                for (int s = next++; s < static_cast<int>(slab_count); s = next++) {
                    surface_slab &slab = slabs[s];
                    slab.samples = &part;
                    crossed_cell_sink *sink = emit ? sink_for(slab, index_base + s) : nullptr;
                    if (!(emit && options.count_first && sink == nullptr)) {
                        slab.triangles = walk_slab(g, bits_.data(), slab, columns_[t].data(), sink);
                        if (sink) sink->finish();
                    }
                    if (progress) progress->advance(share(size_t(s)));
                }
                if (emit && last && options.once) {
                    std::vector<crossed_cell>().swap(columns_[t]);
                    if (options.thread_done) options.thread_done();
                }
            });
        };
        if (options.count_first) {
            pass(false);
            long long at = before;
            for (size_t s = 0; s < slab_count; ++s) {
                slabs[s].first_triangle = at;
                at += slabs[s].triangles;
            }
            if (options.counted) options.counted(at);
        }
        pass(true);
        for (size_t s = 0; s < slab_count; ++s) {
            before += slabs[s].triangles;
            slabs[s].samples = nullptr;  // the step's, gone with it
        }
    }
    if (banded) bits_.clear();
    if (progress) progress->finish();
    return before;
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
        // Of a split walk, the part that holds band 0 counts them all.
        const bool counts = !options.bands || (options.band_begin <= 0 && options.band_end > 0);
        const uint64_t count = counts ? uint64_t(dim_x) * uint64_t(dim_y) * uint64_t(dim_z) : 0;
        const walk_samples all =
            options.bands && options.planes_of && count > 0 ? options.planes_of(0, dim_z) : samples;
        for (uint64_t i = 0; i < count && all.data != nullptr; ++i)
            above_without_cells_ += sample_value(all, i) > all.level;
        return 0;
    }
    VOXSURF_CHECK(samples.data != nullptr || (options.bands && options.planes_of));
    const int planes = dim_x - 1;
    const int threads = std::max(1, std::min(options.threads, planes));

    slabs_ = slabs_of(planes, threads);

    if (columns_.size() < static_cast<size_t>(threads)) columns_.resize(threads);
    for (int t = 0; t < threads; ++t) {
        if (columns_[t].size() < static_cast<size_t>(dim_z)) columns_[t].resize(dim_z);
    }
    return run_steps(samples, dim_x, dim_y, dim_z, options, sink_for, threads);
}
