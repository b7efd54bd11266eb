#include "surface/isosurface_walk.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marching_tetrahedra.h"
#include "util/check.h"
#include "volume.h"

// Voxels are classified once into above/not-above bits, row by row.  Blocks of
// 64 voxel planes of x are then transposed into bit strings along z per (x, y),
// so that 64 cells of a column are tested with a few word operations: a cell is
// crossed unless its eight corner bits agree.  Only crossed cells are decoded
// and handed on.

namespace {

constexpr int kBlock = 64;        // voxel planes of x transposed at once
constexpr int kCountedWords = 4;  // z words a walk that only counts takes at a time
// Rows of y gathered for transposing at a time: a few kilobytes, where a
// whole plane's rows would take 512 bytes per row on every thread.
constexpr int kGatheredRows = 16;

// Triangles per corner pattern, from generate_cell_triangles on the unit cell.
struct TriangleCounts {
    int count[256];
    TriangleCounts() {
        for (int code = 0; code < 256; ++code) {
            const cell c = unit_cell(code);
            triangle tri[12];
            count[code] = generate_cell_triangles(tri, c, 0);
        }
    }
};

const TriangleCounts &Counts() {
    static const TriangleCounts counts;
    return counts;
}

// Bit i set when p[i] > iso, for 64 bytes.
inline uint64_t AboveMask(const unsigned char *p, unsigned char iso) {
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
struct Grid {
    walk_samples samples;
    int nx, ny, nz;
    int row_words;              // 64-bit words per classified row of x
    int words;                  // 64-bit words per bit column along z
    const int *cell_triangles;  // per corner pattern; null: the tetrahedra's
};

// Classifies bytes: rows first_row <= zy < end_row (zy = z * ny + y), in memory
// order: rows[zy * row_words + q] holds the above bits of voxels x = 64 q .. 64 q + 63.
void ClassifyByteRows(const Grid &g, uint64_t *rows, unsigned char iso, int first_row,
                      int end_row) {
    const int full = g.nx / 64, tail = g.nx % 64;
    const uint64_t tail_mask = (uint64_t(1) << tail) - 1;
    const unsigned char *voxels = static_cast<const unsigned char *>(g.samples.data);
    const unsigned char *end = voxels + static_cast<size_t>(g.nx) * g.ny * g.nz;
    const unsigned char *row = voxels + static_cast<size_t>(first_row) * g.nx;
    rows += static_cast<size_t>(first_row) * g.row_words;
    for (int zy = first_row; zy < end_row; ++zy, row += g.nx, rows += g.row_words) {
        for (int q = 0; q < full; ++q) rows[q] = AboveMask(row + 64 * q, iso);
        if (tail == 0) continue;
        const unsigned char *rest = row + 64 * full;
        if (end - rest >= 64) {
            // The read runs on into the next row; those bits are masked off.
            rows[full] = AboveMask(rest, iso) & tail_mask;
        } else {
            unsigned char padded[64] = {};
            std::memcpy(padded, rest, tail);
            rows[full] = AboveMask(padded, iso);
        }
    }
}

// Classifies samples of type T the same way: above when greater than
// `threshold`, in T's own terms (an integer threshold for integer samples).
template <class T, class L>
void ClassifyTypedRows(const Grid &g, uint64_t *rows, L threshold, int first_row, int end_row) {
    const T *samples = static_cast<const T *>(g.samples.data);
    for (int zy = first_row; zy < end_row; ++zy) {
        const T *row = samples + static_cast<size_t>(zy) * g.nx;
        uint64_t *bits = rows + static_cast<size_t>(zy) * g.row_words;
        for (int q = 0; q < g.row_words; ++q) {
            const int n = std::min(64, g.nx - 64 * q);
            uint64_t m = 0;
            for (int i = 0; i < n; ++i)
                m |= static_cast<uint64_t>(row[64 * q + i] > threshold) << i;
            bits[q] = m;
        }
    }
}

// An integer sample is above `level` when it is above its floor; held within
// the type's range, one below its least value meaning every sample.
template <class T>
int64_t IntegerThreshold(double level) {
    const double lo = double(std::numeric_limits<T>::min()) - 1;
    const double hi = double(std::numeric_limits<T>::max());
    return static_cast<int64_t>(std::floor(std::clamp(level, lo, hi)));
}

void ClassifyRows(const Grid &g, uint64_t *rows, int first_row, int end_row) {
    const double level = g.samples.level;
    switch (g.samples.kind) {
        case sample_kind::u8: {
            const int64_t t = IntegerThreshold<uint8_t>(level);
            if (t >= 0) {
                ClassifyByteRows(g, rows, static_cast<unsigned char>(t), first_row, end_row);
            } else {
                ClassifyTypedRows<uint8_t>(g, rows, int(t), first_row, end_row);
            }
            return;
        }
        case sample_kind::i8:
            return ClassifyTypedRows<int8_t>(g, rows, int(IntegerThreshold<int8_t>(level)),
                                             first_row, end_row);
        case sample_kind::u16:
            return ClassifyTypedRows<uint16_t>(g, rows, int(IntegerThreshold<uint16_t>(level)),
                                               first_row, end_row);
        case sample_kind::i16:
            return ClassifyTypedRows<int16_t>(g, rows, int(IntegerThreshold<int16_t>(level)),
                                              first_row, end_row);
        case sample_kind::f32:
            return ClassifyTypedRows<float>(g, rows, level, first_row, end_row);
        case sample_kind::f64:
            return ClassifyTypedRows<double>(g, rows, level, first_row, end_row);
    }
}

// The 64 bits of a classified row that start at voxel x0 (zeros past its end).
inline uint64_t BitsFrom(const uint64_t *row, int row_words, int x0) {
    const int q = x0 >> 6, shift = x0 & 63;
    uint64_t bits = row[q] >> shift;
    if (shift && q + 1 < row_words) bits |= row[q + 1] << (64 - shift);
    return bits;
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

inline int BitCount(uint64_t v) { return __builtin_popcountll(v); }

// The rows of the tetrahedron table in marching_tetrahedra.cpp; the guard
// tests compare every count with the reference.
constexpr int kTetrahedra[6][4] = {{0, 1, 3, 7}, {0, 2, 6, 7}, {0, 1, 5, 7},
                                   {0, 2, 3, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

// Triangles in the cells marked in `cells`, given each corner's above bits per
// cell: per tetrahedron, one when an odd number of its corners is above, two
// when exactly two are.
inline long long CountTriangles(const uint64_t corner[8], uint64_t cells) {
    long long n = 0;
    for (const auto &t : kTetrahedra) {
        const uint64_t a = corner[t[0]], b = corner[t[1]], c = corner[t[2]], d = corner[t[3]];
        const uint64_t odd = a ^ b ^ c ^ d;
        const uint64_t mixed = (a | b | c | d) & ~(a & b & c & d);
        n += BitCount(odd & cells) + 2 * BitCount(mixed & ~odd & cells);
    }
    return n;
}

// The corner pattern of cell `b` of a column word, from its corners' bits.
inline int CellCode(const uint64_t c[8], int b) {
    return int(c[0] >> b & 1) | int(c[1] >> b & 1) << 1 | int(c[2] >> b & 1) << 2 |
           int(c[3] >> b & 1) << 3 | int(c[4] >> b & 1) << 4 | int(c[5] >> b & 1) << 5 |
           int(c[6] >> b & 1) << 6 | int(c[7] >> b & 1) << 7;
}

// Walks the cell planes of one slab, over the cells of z words [w_begin,
// w_end): with a sink, hands it the crossed cells column by column until it
// takes no more; the rest, or everything without a sink, is only counted.
// Returns the triangles.  `scratch` holds one block's bit columns of those
// words and the one after, and the gathering area.
// Built twice, with and without the popcnt instruction; the loader picks the
// one the processor runs.  Not in sanitizer builds: the picking runs before a
// sanitizer's runtime is ready.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VOXSURF_SANITIZED)
__attribute__((target_clones("popcnt", "default")))
#endif
long long
WalkSlab(const Grid &g, const uint64_t *rows, const surface_slab &slab, uint64_t *scratch,
         crossed_cell *column, crossed_cell_sink *sink, int w_begin, int w_end) {
    const int ny = g.ny, nz = g.nz, words = g.words, row_words = g.row_words;
    const int *counts = g.cell_triangles ? g.cell_triangles : Counts().count;
    // The z words held: the cells' words and the one after them, whose low
    // bit the last of them needs.
    const int held = std::min(w_end + 1, words) - w_begin;
    // bits[(i * ny + y) * held + w - w_begin]: above bits of voxel plane x0 + i, row y, z word w.
    uint64_t *bits = scratch;
    // gather[(y - y0) * 64 + dz]: above bits along x of row (y, 64 w + dz), before transposing.
    uint64_t *gather = bits + static_cast<size_t>(kBlock) * ny * held;
    long long triangles = 0;
    bool taking = sink != nullptr;

    // Blocks of 64 voxel planes hold 63 planes of cells; the next block starts
    // at the last plane of this one.
    for (int x0 = slab.x_begin; x0 < slab.x_end; x0 += kBlock - 1) {
        const int planes = std::min(kBlock, std::min(g.nx - x0, slab.x_end - x0 + 1));
        for (int w = w_begin; w < w_begin + held; ++w) {
            for (int y0 = 0; y0 < ny; y0 += kGatheredRows) {
                const int gathered = std::min(kGatheredRows, ny - y0);
                for (int dz = 0; dz < 64; ++dz) {
                    const int z = 64 * w + dz;
                    if (z >= nz) {
                        for (int y = 0; y < gathered; ++y) gather[y * 64 + dz] = 0;
                        continue;
                    }
                    const uint64_t *row = &rows[(static_cast<size_t>(z) * ny + y0) * row_words];
                    for (int y = 0; y < gathered; ++y, row += row_words)
                        gather[y * 64 + dz] = BitsFrom(row, row_words, x0);
                }
                for (int y = 0; y < gathered; ++y) {
                    uint64_t *gy = &gather[y * 64];
                    Transpose64(gy);
                    for (int i = 0; i < planes; ++i)
                        bits[(static_cast<size_t>(i) * ny + y0 + y) * held + (w - w_begin)] = gy[i];
                }
            }
        }

        for (int i = 0; i + 1 < planes; ++i) {
            const int x = x0 + i;
            for (int y = 0; y + 1 < ny; ++y) {
                const uint64_t *r0 = &bits[(static_cast<size_t>(i) * ny + y) * held];
                const uint64_t *r1 = &bits[(static_cast<size_t>(i + 1) * ny + y) * held];
                const uint64_t *r2 = r0 + held;  // row y + 1
                const uint64_t *r3 = r1 + held;
                int found = 0;
                for (int w = w_begin; w < w_end; ++w) {
                    const bool last = w + 1 == words;
                    const int at = w - w_begin;  // where word w is held
                    const uint64_t a0 = r0[at], a1 = r1[at], a2 = r2[at], a3 = r3[at];
                    // The same corners one step along z.
                    const uint64_t s0 = a0 >> 1 | (last ? 0 : r0[at + 1] << 63);
                    const uint64_t s1 = a1 >> 1 | (last ? 0 : r1[at + 1] << 63);
                    const uint64_t s2 = a2 >> 1 | (last ? 0 : r2[at + 1] << 63);
                    const uint64_t s3 = a3 >> 1 | (last ? 0 : r3[at + 1] << 63);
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
                            triangles += CountTriangles(c, crossed);
                            continue;
                        }
                        for (; crossed; crossed &= crossed - 1)
                            triangles += counts[CellCode(c, __builtin_ctzll(crossed))];
                        continue;
                    }
                    while (crossed) {
                        const int b = __builtin_ctzll(crossed);
                        crossed &= crossed - 1;
                        const int code = CellCode(c, b);
                        triangles += counts[code];
                        column[found++] = static_cast<crossed_cell>(64 * w + b) << 8 |
                                          static_cast<crossed_cell>(code);
                    }
                }
                if (found > 0 && !sink->column(x, y, column, found)) taking = false;
            }
        }
    }
    return triangles;
}

}  // namespace

int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// Threads kept from one call of run_on_threads to the next.  A thread that
// ends hands its stack back to the kernel, which stops every other thread of
// the process to flush its address translations, and a walk runs several
// phases on the threads, some of them shorter than that.
class Helpers {
  public:
    // Runs job(1) .. job(threads - 1) on kept threads and job(0) on the
    // caller's.  False, with nothing run, when the helpers are taken (a call
    // from a job, or from another thread at the same time) or were started by
    // the process this one was forked from.
    bool Run(int threads, const std::function<void(int)> &job) {
        if (in_helper_ || ::getpid() != pid_) return false;
        std::unique_lock<std::mutex> taken(taken_, std::try_to_lock);
        if (!taken.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(threads_.size()) < threads - 1) {
                const int index = static_cast<int>(threads_.size()) + 1;
                threads_.emplace_back([this, index] { Work(index); });
            }
            job_ = &job;
            wanted_ = threads;
            remaining_ = threads - 1;
            ++round_;
        }
        start_.notify_all();
        job(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return remaining_ == 0; });
        job_ = nullptr;
        return true;
    }

  private:
    void Work(int index) {
        in_helper_ = true;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return round_ != seen; });
            seen = round_;
            if (index >= wanted_) continue;
            const std::function<void(int)> *job = job_;
            lock.unlock();
            (*job)(index);
            lock.lock();
            if (--remaining_ == 0) done_.notify_one();
        }
    }

    static thread_local bool in_helper_;
    const pid_t pid_ = ::getpid();
    std::mutex taken_;  // one call at a time
    std::mutex mutex_;  // the fields below
    std::condition_variable start_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(int)> *job_ = nullptr;
    int wanted_ = 0, remaining_ = 0;
    uint64_t round_ = 0;
};
thread_local bool Helpers::in_helper_ = false;

}  // namespace

void run_on_threads(int threads, const std::function<void(int)> &job) {
    if (threads <= 1) {
        job(0);
        return;
    }
    // Never destroyed: its threads wait for work until the process ends.
    static Helpers *const kept = new Helpers;
    if (kept->Run(threads, job)) return;
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(job, t);
    job(0);
    for (std::thread &h : helpers) h.join();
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
    uint64_t n = 0;
    for (uint64_t bits : rows_) n += static_cast<uint64_t>(BitCount(bits));
    return n;
}

long long isosurface_walk::count(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                 unsigned char iso, int threads) {
    walk_options options;
    options.threads = threads;
    counting_ = true;
    const long long triangles =
        run(voxels, dim_x, dim_y, dim_z, iso, options,
            [](const surface_slab &, int) -> crossed_cell_sink * { return nullptr; });
    counting_ = false;
    return triangles;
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
    // No cells; and an empty volume may still have one huge dimension.
    if (dim_x < 2 || dim_y < 2 || dim_z < 2) {
        rows_.clear();
        return 0;
    }
    VOXSURF_CHECK(samples.data != nullptr);
    const Grid g{
        samples, dim_x, dim_y, dim_z, (dim_x + 63) / 64, (dim_z + 63) / 64, options.cell_triangles};
    const int planes = dim_x - 1;
    const int threads = std::max(1, std::min(options.threads, planes));

    // Slabs: one per thread would leave threads idle where the surface is
    // thin, so several per thread, taken in turn; at least a few planes each,
    // since every block of planes costs its transposes.  A walk that only
    // counts is shared out by whole blocks and runs of z words instead, so
    // that no transpose is made for fewer planes than a block holds.
    const int wanted = counting_      ? (planes + kBlock - 2) / (kBlock - 1)
                       : threads == 1 ? 1
                                      : std::min(most_slabs(threads), std::max(1, planes / 8));
    for (int s = 0; s < wanted; ++s) {
        surface_slab slab;
        slab.x_begin = counting_ ? s * (kBlock - 1)
                                 : static_cast<int>(static_cast<long long>(planes) * s / wanted);
        slab.x_end = counting_
                         ? std::min(planes, (s + 1) * (kBlock - 1))
                         : static_cast<int>(static_cast<long long>(planes) * (s + 1) / wanted);
        if (slab.x_end > slab.x_begin) slabs_.push_back(slab);
    }

    rows_.resize(static_cast<size_t>(g.nz) * g.ny * g.row_words);
    // A walk that only counts takes the z words a few at a time: its block of
    // bit columns is that much smaller on every thread, its parts are more,
    // and the cells' order does not matter to it.
    const int chunk = counting_ ? std::min(kCountedWords, g.words) : g.words;
    const size_t scratch_words = static_cast<size_t>(kBlock) * g.ny * std::min(chunk + 1, g.words) +
                                 static_cast<size_t>(kGatheredRows) * 64;
    if (scratch_.size() < static_cast<size_t>(threads)) scratch_.resize(threads);
    for (int t = 0; t < threads; ++t) {
        if (scratch_[t].size() < scratch_words) scratch_[t].resize(scratch_words);
    }
    if (columns_.size() < static_cast<size_t>(threads)) columns_.resize(threads);
    for (int t = 0; t < threads; ++t) {
        if (columns_[t].size() < static_cast<size_t>(g.nz)) columns_[t].resize(g.nz);
    }

    // Classify: rows are independent, so the threads share them out.
    const int total_rows = g.ny * g.nz;
    run_on_threads(threads, [&](int t) {
        ClassifyRows(g, rows_.data(),
                     static_cast<int>(static_cast<long long>(total_rows) * t / threads),
                     static_cast<int>(static_cast<long long>(total_rows) * (t + 1) / threads));
    });

    // Each pass takes the slabs in turn from a shared counter; a walk that
    // only counts takes each slab's runs of z words in turn, as parts of
    // their own.
    const int parts = counting_ ? (g.words + chunk - 1) / chunk : 1;
    std::vector<long long> part_triangles(slabs_.size() * static_cast<size_t>(parts));
    auto pass = [&](bool emit) {
        std::atomic<int> next{0};
        run_on_threads(threads, [&](int t) {
            for (int p = next++; p < static_cast<int>(part_triangles.size()); p = next++) {
                const int s = p / parts, w_begin = p % parts * chunk;
                surface_slab &slab = slabs_[s];
                crossed_cell_sink *sink = emit ? sink_for(slab, s) : nullptr;
                if (emit && options.count_first && sink == nullptr) continue;
                part_triangles[p] =
                    WalkSlab(g, rows_.data(), slab, scratch_[t].data(), columns_[t].data(), sink,
                             w_begin, std::min(w_begin + chunk, g.words));
                if (sink) sink->finish();
            }
            if (emit && options.once) {
                fresh_vector<uint64_t>().swap(scratch_[t]);
                std::vector<crossed_cell>().swap(columns_[t]);
                if (options.thread_done) options.thread_done();
            }
        });
        for (size_t s = 0; s < slabs_.size(); ++s) {
            slabs_[s].triangles = 0;
            for (int p = 0; p < parts; ++p) slabs_[s].triangles += part_triangles[s * parts + p];
        }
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
