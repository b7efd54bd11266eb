// The extraction engine: finds the cells that the isosurface of a volume of
// bytes, or of samples of another kind, crosses, 64 cells at a time, and hands
// them to a sink chosen by the caller.
//
// A corner is above the level when its sample is strictly greater; for bytes
// at an iso-value that is the surface of generate_cell_triangles.  Cells are visited x outermost,
// then y, then z, the order of the viewer's cell-by-cell walk.  The cell planes
// x are cut into slabs; with several threads the slabs are walked at the same
// time, but each slab's sink still sees its cells in walk order, and the slabs
// are numbered in walk order, so a caller that places each slab's output after
// the slabs before it gets the same output as from one thread.
//
// No GL, no globals: the volume and every buffer are passed in.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "util/fresh_vector.h"
#include "volume.h"

// A crossed cell of one column (x, y): its z in the upper bits and its corner
// pattern in the low 8 (bit c set when corner c is above the iso-value, corners
// numbered as in `cell`).
using crossed_cell = uint32_t;
inline int crossed_cell_z(crossed_cell c) { return static_cast<int>(c >> 8); }
inline int crossed_cell_code(crossed_cell c) { return static_cast<int>(c & 255); }

// The cell from (0, 0, 0) to (1, 1, 1) whose corners in `code` are above the
// iso-value 0 (value 1) and the others not (value 0): the triangles that
// generate_cell_triangles gives for it at 0, moved by a cell's corner 0, are
// that cell's for any volume in which its corners have that pattern.
cell unit_cell(int code);

// Where one slab's crossed cells go.
class crossed_cell_sink {
  public:
    virtual ~crossed_cell_sink() = default;
    // The crossed cells of column (x, y), z ascending, count > 0.  Returns
    // false when the sink takes no more cells: the rest of its slab is then
    // only counted.
    virtual bool column(int x, int y, const crossed_cell *cells, int count) = 0;
    // After the slab's last column, on the same thread.
    virtual void finish() {}
};

struct walk_samples;

struct surface_slab {
    int x_begin = 0, x_end = 0;  // the slab's cell planes: x_begin <= x < x_end
    // Of a walk in bands (walk_options::bands): its band, cells 64 band <= z <
    // 64 (band + 1); -1 for every z.
    int band = -1;
    long long first_triangle = -1;  // triangles of the slabs before it (count_first only)
    long long triangles = 0;        // the slab's own triangles
    // While the slab is walked: the samples of its step (walk_samples'
    // first_plane its step's first), for a sink that reads them.
    const walk_samples *samples = nullptr;
};

// The sample types the walk reads in their own type.
enum class sample_kind { u8, i8, u16, i16, f32, f64 };

// Returns f(T()), T being the C++ type of samples of `kind`.
template <class F>
auto visit_sample_kind(sample_kind kind, F f) {
    switch (kind) {
        case sample_kind::u8:
            return f(uint8_t());
        case sample_kind::i8:
            return f(int8_t());
        case sample_kind::u16:
            return f(uint16_t());
        case sample_kind::i16:
            return f(int16_t());
        case sample_kind::f32:
            return f(float());
        case sample_kind::f64:
            return f(double());
    }
    return f(uint8_t());  // no other kind
}

// Bytes per sample of `kind`.
inline size_t sample_kind_bytes(sample_kind kind) {
    return visit_sample_kind(kind, [](auto sample) { return sizeof sample; });
}

// Samples of one kind, x fastest.  A sample is above when it is greater than
// `level` (a NaN never is).  `data` may hold the volume's planes of z from
// `first_plane` on only, for a walk of some of its bands
// (walk_options::band_begin): the planes of those bands' cells.
struct walk_samples {
    const void *data = nullptr;
    sample_kind kind = sample_kind::u8;
    double level = 0;
    int first_plane = 0;
};

// Sample `i` of `s` (counted from its data's start), exactly, as a double.
inline double sample_value(const walk_samples &s, size_t i) {
    return visit_sample_kind(s.kind, [&](auto sample) {
        std::memcpy(&sample, static_cast<const char *>(s.data) + i * sizeof sample, sizeof sample);
        return static_cast<double>(sample);
    });
}

// How a walk's counts cut each cell: into the viewer's marching tetrahedra,
// or by marching cubes' patterns (cube_cells.h).
enum class cell_cut { tetrahedra, cubes };

struct walk_options {
    int threads = 1;  // threads to walk on, at least 1 (checked); 1 walks on the caller's alone
    // Count every slab's triangles before any sink is asked for, so that each
    // knows where its output starts (first_triangle); for sinks that write into
    // ranges of fixed arrays.
    bool count_first = false;
    // With count_first: called with the whole surface's triangle count after
    // the counting and before any sink is asked for, on the caller's thread
    // (in bands, with the count so far before each band's: `bands`).
    std::function<void(long long triangles)> counted;
    // The patterns the cells are cut by, for the counts.
    cell_cut cut = cell_cut::tetrahedra;
    // Walk in bands of kBandCells cell planes of z, band after band, each
    // classified, cut into the slabs of x (surface_slab::band), counted and
    // handed on before the next: a walk reads its volume once, in the order
    // it is stored, and holds only a band's bit columns.  With count_first,
    // `counted` is then called before each band's cells are handed on, with
    // the triangles of the bands so far, that one's included.  Without, a
    // slab holds every z (the viewer's order).
    bool bands = false;
    // In bands: the samples held at a time, as whole bands (at least one);
    // a few hundred MB, a quarter of a cluster job's gigabyte, where the
    // walk's other memory is a fraction of it.  The bands, and so what is
    // handed on, are the same whatever it is.
    size_t band_bytes = size_t(256) << 20;
    // In bands: walk only bands [band_begin, band_end), each as the whole
    // walk has it, for a walk split over processes.  The slabs, the counts
    // and above() are theirs alone (above() takes the planes of their cells'
    // lower corners, and the volume's last plane with its last band), so the
    // parts of a split add up to the whole.
    int band_begin = 0;
    int band_end = INT_MAX;
    // In bands: when set, the samples come a step at a time, for a volume
    // read as it is walked rather than held: called on the caller's thread
    // before each step with its planes of z, it gives them (first_plane
    // `first`), valid until it is called again.  The walk's own samples are
    // then not read (their data may be null).
    std::function<walk_samples(int first, int planes)> planes_of = nullptr;
    // A walk made once: each thread gives back its buffers as soon as it has
    // no slab left in the walk's last pass, then calls thread_done (when set)
    // on itself, for a sink to give back what it keeps per thread.  The next
    // walk of the same object takes its buffers anew.
    bool once = false;
    std::function<void()> thread_done = nullptr;
    // When set, names the walk in a progress line (progress_line) that a long
    // walk says as it goes.
    const char *progress = nullptr;
};

// Asked once per slab, on the thread that walks it, for the slab's sink; null
// skips the slab's cells (they are still counted).
using sink_for_slab = std::function<crossed_cell_sink *(const surface_slab &slab, int index)>;

// Walks the crossed cells of a volume.  An object keeps its buffers from one
// walk to the next, so a caller that walks the same volume again allocates
// nothing more.
class isosurface_walk {
  public:
    // Walks the dim_x x dim_y x dim_z voxels at `voxels` (x fastest) at `iso`; returns
    // the number of triangles of the whole surface.  Volumes with fewer than
    // two voxels along an axis have no cells and no triangles; no dimension is
    // negative (checked).
    long long run(const unsigned char *voxels, int dim_x, int dim_y, int dim_z, unsigned char iso,
                  const walk_options &options, const sink_for_slab &sink_for);
    // The same for samples of any kind, at their level.
    long long run(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                  const walk_options &options, const sink_for_slab &sink_for);

    // The triangles of the surface, counted on `threads` threads with no sink.
    long long count(const unsigned char *voxels, int dim_x, int dim_y, int dim_z, unsigned char iso,
                    int threads);

    // At each of `levels` (bytes, in any order, at most 15 distinct), the
    // triangles count() gives (own) and marching cubes' (other), all from one
    // walk: the
    // voxels are classified once by their rank among the levels, in four bit
    // planes, and each word of cells whose corners' ranks differ is counted
    // for every level it crosses.  above() then says nothing of them: it is
    // of the last run.
    struct level_triangles {
        long long own = 0, other = 0;
    };
    std::vector<level_triangles> count_levels(const unsigned char *voxels, int dim_x, int dim_y,
                                              int dim_z, const std::vector<unsigned char> &levels,
                                              int threads);

  private:
    long long run_steps(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                        const walk_options &options, const sink_for_slab &sink_for, int threads);

  public:
    // The most slabs a walk on `threads` threads makes: slab indexes given to
    // a sink_for_slab are below it; in bands, times the bands walked.
    static int most_slabs(int threads) { return std::max(1, 4 * threads); }
    static constexpr int kBandCells = 64;
    static int band_count(int dim_z) {
        return std::max(1, (dim_z - 1 + kBandCells - 1) / kBandCells);
    }

    // The samples above the level in the last walk, also in a volume of one
    // slice, row or sample, which has no cells.
    uint64_t above() const;

    // The slabs of the last walk, in walk order.
    const std::vector<surface_slab> &slabs() const { return slabs_; }

  private:
    // The volume's above bits as columns along z: [(x * ny + y) * words + w]
    // holds voxels (x, y, 64 w .. 64 w + 63).
    fresh_vector<uint64_t> bits_;
    uint64_t above_without_cells_ = 0;                // counted directly where there are no cells
    std::vector<std::vector<crossed_cell>> columns_;  // one column's crossed cells per thread
    std::vector<surface_slab> slabs_;
};
