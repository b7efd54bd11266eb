#include "surface/surface_mesh.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "marching_tetrahedra.h"
#include "surface/cube_cells.h"
#include "surface/isosurface_walk.h"
#include "surface/placement.h"
#include "surface/tetra_cells.h"
#include "util/check.h"
#include "util/parallel.h"
#include "volume.h"

namespace {

// The centre of the cell, the midpoint of its main diagonal: no other cell has it.
inline bool is_centre(const unsigned char *h) { return h[0] == 1 && h[1] == 1 && h[2] == 1; }

}  // namespace

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The vertices met on one half-grid plane X, found by (Y, Z): a hash table of
// the points met, whose memory follows the surface rather than the plane.
class plane_index {
  public:
    // Forgets every point, and makes the first room for them.
    void prepare() {
        reset();
        if (keys_.empty()) grow(size_t(1) << 12);
    }

    // The slot of point `at` (stored as id + 1, 0 for none).
    uint32_t &At(size_t at) {
        size_t i = home(at);
        for (; keys_[i] != 0; i = (i + 1) & mask_) {
            if (keys_[i] == at + 1) return ids_[i];
        }
        // Kept at most half full, so that a search ends soon.
        if (2 * (touched_.size() + 1) > keys_.size()) {
            grow(2 * keys_.size());
            return At(at);
        }
        keys_[i] = at + 1;
        ids_[i] = 0;
        touched_.push_back(static_cast<uint32_t>(i));
        return ids_[i];
    }

    // Asks for the slot of point `at` to be brought into the cache.
    void prefetch(size_t at) const { __builtin_prefetch(&keys_[home(at)], 1); }

    // Forgets every point, touching only those that were set.
    void reset() {
        for (uint32_t i : touched_) keys_[i] = 0;
        touched_.clear();
    }

  private:
    // Where point `at` is first looked for in a table of mask + 1 slots.
    static size_t home(size_t at, size_t mask) {
        return static_cast<size_t>((uint64_t(at) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    size_t home(size_t at) const { return home(at, mask_); }
    // Takes the table to `size` slots (a power of two), keeping its points.
    void grow(size_t size) {
        std::vector<uint64_t> keys(size, 0);
        std::vector<uint32_t> ids(size, 0);
        const size_t mask = size - 1;
        std::vector<uint32_t> touched;
        touched.reserve(touched_.size());
        for (uint32_t old : touched_) {
            size_t i = home(static_cast<size_t>(keys_[old] - 1), mask);
            while (keys[i] != 0) i = (i + 1) & mask;
            keys[i] = keys_[old];
            ids[i] = ids_[old];
            touched.push_back(static_cast<uint32_t>(i));
        }
        keys_.swap(keys);
        ids_.swap(ids);
        touched_.swap(touched);
        mask_ = mask;
    }

    std::vector<uint32_t> touched_;  // the slots set
    std::vector<uint64_t> keys_;     // point + 1, 0 for an empty slot
    std::vector<uint32_t> ids_;
    size_t mask_ = 0;
};

// Rows of one half-grid plane X, as the columns of a cell plane walk them:
// column y holds rows Y = 2y .. 2y + 2, each an array of the row's points,
// and shares only its first and last rows with the columns beside it.  The
// plane between two cell planes is written by the first and read by the
// second: leading, a window stores each row's points as they leave it;
// trailing, it takes them back as the rows come.  The points of a plane take
// a few rows and a list of what was met, where a table takes far more.
class row_window {
  public:
    enum class window_role {
        alone,     // a plane of one cell plane: nothing is kept of a row that leaves
        leading,   // the next cell plane reads what this one writes
        trailing,  // the plane this window led, read back
    };

    // Sized for rows of `row` points, forgetting every one.
    void prepare(size_t row) {
        take_role(window_role::alone);
        if (row_ != row) {
            points_.assign(3 * row, 0);
            row_ = row;
        }
    }

    // Starts the window's next plane: trailing, the plane it has led;
    // otherwise one with no points yet.
    void take_role(window_role role) {
        if (role == window_role::trailing && role_ == window_role::leading) {
            store(kNone);
        } else {
            stored_.clear();
            starts_.clear();
        }
        for (int r = 0; r < 3; ++r) {
            clear_row(r);
            held_[r] = kNone;
        }
        next_row_ = 0;
        role_ = role;
    }
    window_role role() const { return role_; }

    // Holds rows y0 .. y0 + 2, keeping those of them it holds already; rows
    // are held in rising order.
    void hold_rows(uint32_t y0) {
        if (role_ == window_role::leading) store(y0);
        for (uint32_t dy = 0; dy < 3; ++dy) {
            const int r = static_cast<int>((y0 + dy) % 3);
            if (held_[r] != y0 + dy) {
                clear_row(r);
                held_[r] = y0 + dy;
                if (role_ == window_role::trailing) load(r);
            }
            ring_[dy] = r;
        }
    }

    // The slot of point Z of held row y0 + dy (stored as id + 1, 0 for none).
    uint32_t &At(int dy, size_t z) {
        const int r = ring_[dy];
        uint32_t &slot = points_[r * row_ + z];
        if (slot == 0) touched_[r].push_back(static_cast<uint32_t>(z));
        return slot;
    }

  private:
    struct stored_row {
        uint32_t z, slot;
    };
    struct row_start {
        uint32_t y;
        size_t first;  // its first point in stored_
    };

    void clear_row(int r) {
        for (uint32_t z : touched_[r]) points_[r * row_ + z] = 0;
        touched_[r].clear();
    }
    // Stores the held rows below y0 (every one for kNone), lowest first, and
    // lets them go.
    void store(uint32_t y0) {
        int order[3] = {0, 1, 2};
        std::sort(order, order + 3, [&](int a, int b) { return held_[a] < held_[b]; });
        for (int r : order) {
            if (held_[r] == kNone || (y0 != kNone && held_[r] >= y0)) continue;
            if (!touched_[r].empty()) {
                starts_.push_back({held_[r], stored_.size()});
                for (uint32_t z : touched_[r]) stored_.push_back({z, points_[r * row_ + z]});
            }
            clear_row(r);
            held_[r] = kNone;
        }
    }
    // Takes back the stored points of row held_[r].
    void load(int r) {
        const uint32_t y = held_[r];
        while (next_row_ < starts_.size() && starts_[next_row_].y < y) ++next_row_;
        if (next_row_ == starts_.size() || starts_[next_row_].y != y) return;
        const size_t end =
            next_row_ + 1 < starts_.size() ? starts_[next_row_ + 1].first : stored_.size();
        for (size_t i = starts_[next_row_].first; i < end; ++i) {
            points_[r * row_ + stored_[i].z] = stored_[i].slot;
            touched_[r].push_back(stored_[i].z);
        }
    }

    std::vector<uint32_t> points_;  // three rows
    std::vector<uint32_t> touched_[3];
    uint32_t held_[3] = {kNone, kNone, kNone};  // the row Y each holds
    int ring_[3] = {0, 1, 2};                   // where rows y0 .. y0 + 2 are
    size_t row_ = 0;
    window_role role_ = window_role::alone;
    std::vector<stored_row> stored_;  // leading: the rows that left, in rising order
    std::vector<row_start> starts_;   // where each stored row starts
    size_t next_row_ = 0;             // trailing: the first stored row not yet passed
};

// The three half-grid planes a plane of cells touches, kept by each thread
// from one slab to the next, so that their memory is set up once per walk.
// Where rows are short, each is a window of rows; otherwise a hash table.
class plane_set {
  public:
    void prepare(size_t row, const mesh_extraction &options) {
        windowed_ = row <= options.dense_row_limit;
        for (int i = 0; i < 3; ++i) {
            if (!windowed_) plane_[i].prepare();
            x_[i] = kNone;
        }
        if (windowed_) {
            middle_.prepare(row);
            for (row_window &w : side_) w.prepare(row);
        }
        middle_x_ = side_x_[0] = side_x_[1] = kNone;
    }
    bool windowed() const { return windowed_; }

    // Ready for column (cx / 2, cy / 2) of the cell plane cx / 2: planes X =
    // cx + dx in window[dx] where windowed, else in plane[dx].
    void enter(uint32_t cx, uint32_t cy, plane_index *plane[3], row_window *window[3]) {
        if (!windowed_) {
            for (uint32_t dx = 0; dx < 3; ++dx) {
                const uint32_t at = cx + dx, slot = at % 3;
                if (x_[slot] != at) {
                    plane_[slot].reset();
                    x_[slot] = at;
                }
                plane[dx] = &plane_[slot];
            }
            return;
        }
        if (middle_x_ != cx + 1) {
            middle_.take_role(row_window::window_role::alone);
            middle_x_ = cx + 1;
        }
        // The plane before: led by the cell plane before, or new.
        const int before = cx / 2 % 2, after = 1 - before;
        if (side_x_[before] != cx) {
            side_[before].take_role(row_window::window_role::alone);
            side_x_[before] = cx;
        } else if (side_[before].role() == row_window::window_role::leading) {
            side_[before].take_role(row_window::window_role::trailing);
        }
        if (side_x_[after] != cx + 2) {
            side_[after].take_role(row_window::window_role::leading);
            side_x_[after] = cx + 2;
        }
        window[0] = &side_[before];
        window[1] = &middle_;
        window[2] = &side_[after];
        for (int dx = 0; dx < 3; ++dx) window[dx]->hold_rows(cy);
    }

  private:
    bool windowed_ = false;
    // Not windowed: plane X in plane_[X % 3].
    plane_index plane_[3];
    uint32_t x_[3];  // the plane X each holds, or kNone
    // Windowed: plane X = 2x + 1 in middle_, the others in side_[X / 2 % 2].
    row_window middle_, side_[2];
    uint32_t middle_x_ = kNone, side_x_[2] = {kNone, kNone};
};

// A vertex on the half grid.
struct half_point {
    uint32_t x, y, z;
};

// A half-grid point in one word: 21 bits of x, 21 of y, 22 of z.
constexpr int kPackedX = 21, kPackedY = 21, kPackedZ = 22;
inline uint64_t pack_point(const half_point &p) {
    return uint64_t(p.x) | uint64_t(p.y) << kPackedX | uint64_t(p.z) << (kPackedX + kPackedY);
}
inline half_point unpack_point(uint64_t w) {
    return {static_cast<uint32_t>(w & ((uint64_t(1) << kPackedX) - 1)),
            static_cast<uint32_t>(w >> kPackedX & ((uint64_t(1) << kPackedY) - 1)),
            static_cast<uint32_t>(w >> (kPackedX + kPackedY))};
}

// Whether every half-grid point of the volume packs into a word.
bool points_pack(int dim_x, int dim_y, int dim_z) {
    const auto fits = [](int dim, int bits) {
        return 2 * (static_cast<uint64_t>(dim) - 1) < (uint64_t(1) << bits);
    };
    return fits(dim_x, kPackedX) && fits(dim_y, kPackedY) && fits(dim_z, kPackedZ);
}

// A vertex's position in voxel units.
inline void position_of(const half_point &p, float *xyz) {
    xyz[0] = 0.5f * static_cast<float>(p.x);
    xyz[1] = 0.5f * static_cast<float>(p.y);
    xyz[2] = 0.5f * static_cast<float>(p.z);
}

constexpr int kBand = isosurface_walk::kBandCells;

// A vertex on a slab's first or last plane, by its place there, and its
// local number.
struct plane_point {
    uint32_t y, z, id;
    bool operator<(const plane_point &o) const { return y != o.y ? y < o.y : z < o.z; }
};

// The three half-grid planes of the thread that walks a slab; given back when
// the thread has walked its last slab of a walk.
plane_set &thread_planes() {
    static thread_local plane_set set;
    return set;
}

// An array of n elements (a large one on huge pages, as fresh_vector asks).
template <class T>
fresh_vector<T> large_array(size_t n) {
    fresh_vector<T> v;
    v.resize(n);
    return v;
}

// Moves each vertex from its edge's midpoint to where the linear
// interpolation of the edge's two samples equals the level, at least 1/1024
// of the edge from either end.  An end that is not a number (below every
// level) or -inf gives no such place: the vertex stays at the midpoint.
void interpolate(const walk_samples &samples, int dim_x, int dim_y, int threads, float *positions,
                 size_t n) {
    const int workers = static_cast<int>(std::max<size_t>(1, std::min<size_t>(threads, n / 65536)));
    run_on_threads(workers, [&](int w) {
        for (size_t v = n * w / workers; v < n * (w + 1) / workers; ++v) {
            float *p = positions + 3 * v;
            size_t at[3];
            int axis = 0;
            for (int a = 0; a < 3; ++a) {
                const uint32_t h = static_cast<uint32_t>(2 * p[a]);  // exact: a half-grid point
                if (h & 1) axis = a;
                at[a] = h / 2;
            }
            const size_t stride = axis == 0 ? 1 : axis == 1 ? size_t(dim_x) : size_t(dim_x) * dim_y;
            const size_t i0 =
                ((at[2] - size_t(samples.first_plane)) * dim_y + at[1]) * dim_x + at[0];
            const double v0 = sample_value(samples, i0), v1 = sample_value(samples, i0 + stride);
            const double along = (samples.level - v0) / (v1 - v0);
            const double t = std::isnan(along) ? 0.5 : std::clamp(along, 1.0 / 1024, 1023.0 / 1024);
            p[axis] = static_cast<float>(static_cast<double>(at[axis]) + t);
        }
    });
}

// What a streamed walk's slabs share: where their parts go, and whether one
// was refused.
struct slab_stream {
    int dim_x, dim_y;
    const double (*matrix)[4];  // where the points are placed
    bool reversed;              // the placement mirrors
    const std::function<bool(const mesh_slab_part &)> *part;
    std::atomic<bool> stopped{false};
};

// One slab's part of the mesh: its vertices in the order first met, numbered
// from 0, and its triangles over those numbers.
class mesh_slab : public crossed_cell_sink {
  public:
    // The slab's triangles go to `triangles`, which has room for all of them
    // (the walk counted them first), as local vertex numbers.  A slab `alone`
    // in its walk holds the mesh's positions themselves; the others hold
    // their vertices packed until they are merged.  A slab of a `stream`
    // holds its own triangles and its positions, and gives them to the
    // stream's part as soon as it is walked.
    // A slab `interpolated` (not alone) keeps its points' positions too,
    // moved to the level as soon as it is walked, from its step's samples
    // (slab.samples), which a walk that reads its volume as it goes holds
    // only while the slab is walked.  A streamed slab always is.
    mesh_slab(int dim_x, int dim_y, int dim_z, const surface_slab &slab,
              const mesh_extraction &options, const oriented_cell *table, bool alone,
              uint32_t *triangles, slab_stream *stream = nullptr, bool interpolated = false)
        : alone_(alone || stream),
          stream_(stream),
          samples_(slab.samples),
          interpolated_(interpolated && !alone && !stream),
          first_triangle_(slab.first_triangle),
          own_(large_array<uint32_t>(stream ? 3 * static_cast<size_t>(slab.triangles) : 0)),
          triangles_(stream ? own_.data() : triangles),
          end_(triangles_ + 3 * static_cast<size_t>(slab.triangles)),
          table_(table),
          row_(2 * static_cast<size_t>(dim_z) - 1),
          first_x_(2 * static_cast<uint32_t>(slab.x_begin)),
          last_x_(2 * static_cast<uint32_t>(slab.x_end)),
          first_z_(slab.band < 0 ? 0 : 2 * static_cast<uint32_t>(kBand * slab.band)),
          last_z_(2 * static_cast<uint32_t>(slab.band < 0
                                                ? dim_z - 1
                                                : std::min(kBand * (slab.band + 1), dim_z - 1))),
          first_z_shared_(first_z_ > 0 &&
                          !(options.own_first_plane && slab.band == options.band_begin)),
          last_cell_{dim_x - 2, dim_y - 2, dim_z - 2},
          side_z_{
              options.own_first_plane && slab.band == options.band_begin ? kBand * slab.band : 0,
              options.own_last_plane && slab.band + 1 == options.band_end
                  ? std::min(kBand * (slab.band + 1), dim_z - 1) - 1
                  : dim_z - 2} {
        VOXSURF_CHECK(samples_ != nullptr || !(interpolated_ || stream_));
        planes_ = &thread_planes();
        planes_->prepare(row_, options);
        // A closed surface has about half as many vertices as triangles; the
        // slab's own copies of the points on its end planes come on top.
        // Room not written is never taken from the system, so a generous
        // estimate costs nothing, where growing would hold two copies.
        const size_t expected = static_cast<size_t>(slab.triangles) / 2 +
                                static_cast<size_t>(slab.triangles) / 8 + 4096;
        if (alone_) {
            positions.reserve(3 * expected);
        } else {
            points.reserve(expected);
        }
    }

    bool column(int x, int y, const crossed_cell *cells, int count) override {
        const uint32_t cx = 2 * static_cast<uint32_t>(x), cy = 2 * static_cast<uint32_t>(y);
        // The planes X = 2x, 2x + 1, 2x + 2 of this column's cells.
        const bool windowed = planes_->windowed();
        plane_index *plane[3] = {};
        row_window *window[3] = {};
        planes_->enter(cx, cy, plane, window);
        const int border = cell_border(x, last_cell_[0], 0) | cell_border(y, last_cell_[1], 1);
        // A hash table's slots lie far apart: asking for all of the column's
        // first lets their cache misses overlap.
        for (int c = 0; c < count && !windowed; ++c) {
            const size_t z = 2 * static_cast<size_t>(crossed_cell_z(cells[c]));
            for (int dx = 0; dx < 3; ++dx) {
                for (size_t dy = 0; dy < 3; ++dy) plane[dx]->prefetch((cy + dy) * row_ + z);
            }
        }
        for (int c = 0; c < count; ++c) {
            const oriented_cell &m = table_[crossed_cell_code(cells[c])];
            const int z = crossed_cell_z(cells[c]);
            const uint32_t cz = 2 * static_cast<uint32_t>(z);
            uint32_t id[19];
            for (int q = 0; q < m.points; ++q) {
                const unsigned char *h = m.half[q];
                const half_point p{cx + h[0], cy + h[1], cz + h[2]};
                if (is_centre(h)) {
                    id[q] = add(p);
                    continue;
                }
                uint32_t &slot =
                    windowed ? window[h[0]]->At(h[1], p.z) : plane[h[0]]->At(p.y * row_ + p.z);
                if (slot == 0) slot = add(p) + 1;
                id[q] = slot - 1;
            }
            for (int t = 0; t < m.count; ++t) {
                next_[0] = id[m.corner[t][0]];
                next_[1] = id[m.corner[t][1]];
                next_[2] = id[m.corner[t][2]];
                next_ += 3;
            }
            open_edges +=
                open_edges_at(m, border | (z == side_z_[0]) << 4 | (z == side_z_[1]) << 5);
        }
        return true;
    }

    // Streamed: the slab's positions, moved to the level, and its triangles
    // to the stream, which takes them before the slab lets them go.
    void finish() override {
        if (interpolated_) {
            interpolate(*samples_, last_cell_[0] + 2, last_cell_[1] + 2, 1, positions.data(),
                        positions.size() / 3);
        }
        if (!stream_) return;
        const size_t n = vertex_count();
        // The points on the slab's first plane of x are the slab before's too
        // (each crossed edge there is in a cell of both), and those on its
        // band's first plane of z the band before's; the rest are its own.
        own_vertices_ = n;
        for (size_t v = 0; (first_x_ > 0 || first_z_shared_) && v < n; ++v) {
            own_vertices_ -=
                (first_x_ > 0 && static_cast<uint32_t>(2 * positions[3 * v]) == first_x_) ||
                (first_z_shared_ && static_cast<uint32_t>(2 * positions[3 * v + 2]) == first_z_);
        }
        // On the walking thread, which has its slab's samples at hand; then
        // placed, once each, where they go.
        interpolate(*samples_, stream_->dim_x, stream_->dim_y, 1, positions.data(), n);
        place_points(stream_->matrix, positions.data(), n);
        if (n > 0) {
            box = bounding_box(positions.data(), n);
            has_box = true;
        }
        const mesh_slab_part part{first_triangle_,  static_cast<size_t>(end_ - triangles_) / 3,
                                  triangles_,       stream_->reversed,
                                  positions.data(), n};
        if (!stream_->stopped && !(*stream_->part)(part)) stream_->stopped = true;
        fresh_vector<float>().swap(positions);
        fresh_vector<uint32_t>().swap(own_);
    }

    // Alone: local vertex i at positions[3 i .. 3 i + 2], in voxel units.
    fresh_vector<float> positions;
    bounds box;            // streamed: of the placed points,
    bool has_box = false;  // where it has any
    // Else local vertex i packed at points[i]: a word, where a position takes
    // three, and the mesh's positions are written from it once numbered.
    fresh_vector<uint64_t> points;
    size_t vertex_count() const { return alone_ ? positions.size() / 3 : points.size(); }
    // Of a slab that is not alone: its vertices on the half-grid plane x (or,
    // `along_z`, z) = at, the slab's first or last (its band's), where it
    // shares them with the slab beside it (the band beside it); keyed by the
    // other two coordinates, in order, in plane_point's y and z.
    std::vector<plane_point> on_plane(uint32_t at, bool along_z = false) const {
        std::vector<plane_point> on;
        for (size_t v = 0; v < points.size(); ++v) {
            const half_point p = unpack_point(points[v]);
            if ((along_z ? p.z : p.x) != at) continue;
            on.push_back(along_z ? plane_point{p.x, p.y, static_cast<uint32_t>(v)}
                                 : plane_point{p.y, p.z, static_cast<uint32_t>(v)});
        }
        return on;
    }
    uint32_t first_x() const { return first_x_; }
    uint32_t first_z() const { return first_z_; }
    uint32_t last_z() const { return last_z_; }
    // Streamed, once walked: the vertices no slab before it has.
    size_t own_vertices() const { return own_vertices_; }
    uint32_t last_x() const { return last_x_; }
    // After merging: the mesh's number for each local vertex.  Before, for
    // each shared one (the vertices on the first plane that the slab before
    // has too), that slab's number for it.
    std::vector<uint32_t> global;
    std::vector<bool> shared;
    std::vector<bool> across;  // shared with the band before (rather than the slab before)
    // Triangle edges on the sides of the volume: the surface's open edges.
    uint64_t open_edges = 0;

    // The slab's part of the mesh's indices: from its first triangle.
    long long first_triangle() const { return first_triangle_; }
    size_t triangle_count() const { return static_cast<size_t>(end_ - triangles_) / 3; }

  private:
    uint32_t add(const half_point &p) {
        const uint32_t id = static_cast<uint32_t>(vertex_count());
        if (!alone_) points.push_back(pack_point(p));
        if (!alone_ && !interpolated_) return id;
        float xyz[3];
        position_of(p, xyz);
        positions.insert(positions.end(), xyz, xyz + 3);
        return id;
    }

    const bool alone_;
    slab_stream *const stream_;
    const walk_samples *const samples_;  // the step's, while it is walked
    const bool interpolated_;
    const long long first_triangle_;
    fresh_vector<uint32_t> own_;  // streamed: the triangles
    uint32_t *const triangles_, *const end_;
    uint32_t *next_ = triangles_;
    const oriented_cell *table_;
    size_t row_;  // points per half-grid row of Z
    uint32_t first_x_, last_x_;
    uint32_t first_z_, last_z_;  // half-grid planes of its band, or of every z
    bool first_z_shared_;        // its points on first_z_ are the band below's
    size_t own_vertices_ = 0;
    int last_cell_[3];   // the last cell along each axis
    int side_z_[2];      // the cells of z on the sides of the surface's file, low and high
    plane_set *planes_;  // the walking thread's
};

// Pairs the vertices `s` has on a plane with those `prev` has at the same
// points (`mine` and `theirs`, sorted here): each of s's not yet shared is
// marked shared, with prev's number for it in s.global, and in s.across
// whether it came from across the band.  Returns how many it marked.
size_t pair_shared(std::vector<plane_point> mine, std::vector<plane_point> theirs, mesh_slab &s,
                   bool across) {
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    size_t shared = 0;
    for (size_t a = 0, b = 0; a < mine.size() && b < theirs.size();) {
        if (mine[a] < theirs[b]) {
            ++a;
        } else if (theirs[b] < mine[a]) {
            ++b;
        } else {
            if (!s.shared[mine[a].id]) {
                s.global[mine[a].id] = theirs[b].id;
                s.shared[mine[a].id] = true;
                s.across[mine[a].id] = across;
                ++shared;
            }
            ++a;
            ++b;
        }
    }
    return shared;
}

// What a mesh is walked from: the samples and their dimensions, and the
// patterns the cells are cut by (`table`, and `cut` for the walk's counts);
// with `interpolated`, its points are moved to the level of the samples.
struct mesh_walk {
    walk_samples samples;
    int dim_x, dim_y, dim_z;
    const oriented_cell *table;
    cell_cut cut;
    bool interpolated = false;
};

// The walk an extraction asks for: its threads, bands and samples read a
// step at a time, walked once.
walk_options walk_of(const mesh_extraction &options, cell_cut cut) {
    walk_options walking;
    walking.threads = options.threads;
    walking.cut = cut;
    walking.bands = options.bands;
    walking.band_bytes = options.band_bytes;
    walking.band_begin = options.band_begin;
    walking.band_end = options.band_end;
    walking.planes_of = options.planes_of;
    walking.progress = options.progress;
    // Walked once: each thread's buffers go as soon as it has no slab left.
    walking.once = true;
    return walking;
}

// The welded mesh of the cells the walk finds, each cut by its pattern.
mesh_status extract_mesh(const mesh_walk &given, const mesh_extraction &options, surface_mesh *out,
                         surface_counts *found) {
    mesh_walk w = given;
    const int dim_x = w.dim_x, dim_y = w.dim_y, dim_z = w.dim_z;
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    VOXSURF_CHECK(out != nullptr && found != nullptr);
    *out = surface_mesh{};
    *found = surface_counts{};
    // Each of the walk's slabs gets its sink here, and writes its triangles
    // straight into the mesh's indices.
    // Slabs that are merged hold packed points; a volume whose points do
    // not pack (an axis of over a million voxels) is walked as one slab.
    const bool pack = points_pack(dim_x, dim_y, dim_z);
    const bool banded = options.bands && pack;
    // Samples read a step at a time, where the walk cannot go in bands: all
    // of them.
    if (options.planes_of && !banded) w.samples = options.planes_of(0, dim_z);
    std::vector<std::unique_ptr<mesh_slab>> slabs(
        static_cast<size_t>(isosurface_walk::most_slabs(options.threads)) *
        (banded ? isosurface_walk::band_count(dim_z) : 1));
    {
        // The walk's buffers go before the vertices are numbered.
        isosurface_walk walk;
        walk_options walking = walk_of(options, w.cut);
        walking.threads = pack ? options.threads : 1;
        walking.bands = banded;
        if (!banded) walking.planes_of = nullptr;
        walking.count_first = true;
        walking.counted = [&](long long counted) {
            out->indices.resize(3 * static_cast<size_t>(counted));
        };
        // The planes go too, before the last slabs end and the vertices peak.
        walking.thread_done = [] { thread_planes() = plane_set{}; };
        found->triangles = walk.run(
            w.samples, dim_x, dim_y, dim_z, walking, [&](const surface_slab &slab, int index) {
                // In bands the indices grow band after band: a slab writes
                // into them while its band is walked, and is found again by
                // its first triangle.
                // In bands, each slab's points are placed as its band is
                // walked, rather than from the whole volume after.
                slabs[index] =
                    std::make_unique<mesh_slab>(dim_x, dim_y, dim_z, slab, options, w.table,
                                                !banded && walk.slabs().size() == 1,
                                                out->indices.data() + 3 * slab.first_triangle,
                                                nullptr, banded && w.interpolated);
                return slabs[index].get();
            });
        slabs.resize(walk.slabs().size());
        found->above = walk.above();
    }

    // Which vertices each slab shares with the slab before it along x and
    // the band before it along z, and how many are its own; then the mesh's
    // numbers, slab after slab.  The slabs of x are the same in every band.
    const int count = static_cast<int>(slabs.size());
    int across = std::max(count, 1);  // slabs of x per band
    for (int i = 1; i < count; ++i) {
        if (slabs[i]->first_x() == 0) {
            across = i;
            break;
        }
    }
    std::vector<size_t> own(count);
    const int threads = std::max(1, std::min(options.threads, count));
    std::atomic<int> next{0};
    run_on_threads(threads, [&](int) {
        for (int i = next++; i < count; i = next++) {
            mesh_slab &s = *slabs[i];
            s.global.assign(s.vertex_count(), kNone);
            s.shared.assign(s.vertex_count(), false);
            s.across.assign(s.vertex_count(), false);
            // Found here rather than listed during the walk, when they would
            // be held through it beside every slab's vertices.
            size_t shared = 0;
            if (i % across > 0) {
                const mesh_slab &prev = *slabs[i - 1];
                shared +=
                    pair_shared(s.on_plane(s.first_x()), prev.on_plane(prev.last_x()), s, false);
            }
            if (i >= across) {
                const mesh_slab &below = *slabs[i - across];
                shared += pair_shared(s.on_plane(s.first_z(), true),
                                      below.on_plane(below.last_z(), true), s, true);
            }
            own[i] = s.vertex_count() - shared;
        }
    });
    std::vector<size_t> first_vertex(count + 1, 0);
    for (int i = 0; i < count; ++i) first_vertex[i + 1] = first_vertex[i] + own[i];
    if (first_vertex[count] > options.max_vertices) {
        *out = surface_mesh{};
        return mesh_status::too_many_vertices;
    }
    found->vertices = first_vertex[count];
    for (const auto &slab : slabs) found->open_edges += slab->open_edges;
    // Placed after the walk where the slabs did not place them.
    auto place = [&] {
        if (w.interpolated && !banded)
            interpolate(w.samples, dim_x, dim_y, options.threads, out->positions.data(),
                        out->vertex_count());
        return mesh_status::ok;
    };
    // One slab alone: its vertices are the mesh's, in their order.
    if (count == 1 && !banded) {
        out->positions = std::move(slabs[0]->positions);
        return place();
    }
    out->positions.resize(3 * first_vertex[count]);
    // A split part's vertices on its end planes, by their slabs' own
    // numbers until all are numbered.
    std::vector<std::pair<int, plane_point>> first_plane, last_plane;
    if (options.ends != nullptr && banded) {
        // The volume's first plane is no other part's.
        for (int i = 0;
             i < across && i < count && slabs[0]->first_z() > 0 && !options.own_first_plane; ++i) {
            for (const plane_point &p : slabs[i]->on_plane(slabs[i]->first_z(), true))
                first_plane.emplace_back(i, p);
        }
        for (int i = std::max(0, count - across); i < count; ++i) {
            for (const plane_point &p : slabs[i]->on_plane(slabs[i]->last_z(), true))
                last_plane.emplace_back(i, p);
        }
    }
    // Own vertices first, in every slab, numbered in their order.
    next = 0;
    run_on_threads(threads, [&](int) {
        for (int i = next++; i < count; i = next++) {
            mesh_slab &slab = *slabs[i];
            float *to = out->positions.data() + 3 * first_vertex[i];
            uint32_t number = static_cast<uint32_t>(first_vertex[i]);
            const bool placed = !slab.positions.empty();
            for (size_t v = 0; v < slab.vertex_count(); ++v) {
                if (slab.shared[v]) continue;
                if (placed) {
                    std::copy(&slab.positions[3 * v], &slab.positions[3 * v] + 3, to);
                } else {
                    position_of(unpack_point(slab.points[v]), to);
                }
                to += 3;
                slab.global[v] = number++;
            }
            // Given back as the mesh's pages are taken: the vertices are not
            // held twice over.
            fresh_vector<uint64_t>().swap(slab.points);
            fresh_vector<float>().swap(slab.positions);
        }
    });
    // Then the shared ones take the numbers their owners gave them, band
    // after band: first those from the band before, all settled; then those
    // from the slab before, which are its own or from the band before.
    for (int band = 0; band < count / across; ++band) {
        for (bool from_below : {true, false}) {
            if (from_below && band == 0) continue;
            next = 0;
            run_on_threads(std::min(threads, across), [&](int) {
                for (int s = next++; s < across; s = next++) {
                    if (s == 0 && !from_below) continue;  // no slab before it
                    const int i = band * across + s;
                    mesh_slab &slab = *slabs[i];
                    const std::vector<uint32_t> &owner =
                        slabs[from_below ? i - across : i - 1]->global;
                    for (size_t v = 0; v < slab.global.size(); ++v) {
                        if (slab.shared[v] && slab.across[v] == from_below)
                            slab.global[v] = owner[slab.global[v]];
                    }
                }
            });
        }
    }
    next = 0;
    run_on_threads(threads, [&](int) {
        for (int i = next++; i < count; i = next++) {
            mesh_slab &slab = *slabs[i];
            uint32_t *begin = out->indices.data() + 3 * slab.first_triangle();
            for (uint32_t *t = begin; t != begin + 3 * slab.triangle_count(); ++t)
                *t = slab.global[*t];
        }
    });
    if (options.ends != nullptr && banded) {
        auto numbered = [&](const std::vector<std::pair<int, plane_point>> &on) {
            std::vector<plane_vertex> ends;
            ends.reserve(on.size());
            for (const auto &[i, p] : on) ends.push_back({p.y, p.z, slabs[i]->global[p.id]});
            std::sort(ends.begin(), ends.end());
            // A point on the plane between two slabs is in both.
            ends.erase(std::unique(ends.begin(), ends.end(),
                                   [](const plane_vertex &a, const plane_vertex &b) {
                                       return a.x == b.x && a.y == b.y;
                                   }),
                       ends.end());
            return ends;
        };
        options.ends->first = numbered(first_plane);
        options.ends->last = numbered(last_plane);
    }
    return place();
}

}  // namespace

bool number_split_part(surface_mesh *part, const split_ends &ends,
                       const std::vector<plane_vertex> &below, uint64_t first_vertex) {
    const size_t n = part->vertex_count();
    constexpr uint64_t kGone = UINT64_MAX;
    std::vector<uint64_t> number(n, kGone);
    // The first plane's vertices take the numbers of the part below's.
    for (size_t a = 0, b = 0; a < ends.first.size(); ++a) {
        const plane_vertex &v = ends.first[a];
        while (b < below.size() && below[b] < v) ++b;
        if (b == below.size() || below[b].x != v.x || below[b].y != v.y) return false;
        if (v.id >= n) return false;
        number[v.id] = below[b].id;
    }
    // The rest follow, in their order, packed.
    uint64_t next = first_vertex;
    size_t kept = 0;
    for (size_t v = 0; v < n; ++v) {
        if (number[v] != kGone) continue;
        std::copy_n(part->positions.data() + 3 * v, 3, part->positions.data() + 3 * kept);
        ++kept;
        number[v] = next++;
    }
    if (next > 0xFFFFFFFFull) return false;
    part->positions.resize(3 * kept);
    for (uint32_t &i : part->indices) i = static_cast<uint32_t>(number[i]);
    return true;
}

std::vector<plane_vertex> numbered_last(const split_ends &ends, uint64_t first_vertex) {
    std::vector<uint64_t> gone;
    for (const plane_vertex &v : ends.first) gone.push_back(v.id);
    std::sort(gone.begin(), gone.end());
    std::vector<plane_vertex> last = ends.last;
    for (plane_vertex &v : last) {
        const uint64_t before =
            static_cast<uint64_t>(std::lower_bound(gone.begin(), gone.end(), v.id) - gone.begin());
        v.id = first_vertex + v.id - before;
    }
    return last;
}

mesh_status extract_tetra_mesh(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                               unsigned char iso, const mesh_extraction &options, surface_mesh *out,
                               surface_counts *counts) {
    const mesh_walk walk{walk_samples{voxels, sample_kind::u8, double(iso)},
                         dim_x,
                         dim_y,
                         dim_z,
                         tetra_cells(),
                         cell_cut::tetrahedra};
    return extract_mesh(walk, options, out, counts);
}

mesh_status extract_cube_mesh(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                              const mesh_extraction &options, surface_mesh *out,
                              surface_counts *counts) {
    const mesh_walk walk{samples, dim_x, dim_y, dim_z, cube_cells(), cell_cut::cubes, true};
    return extract_mesh(walk, options, out, counts);
}

surface_counts count_cube_mesh(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                               const mesh_extraction &options) {
    VOXSURF_CHECK(options.threads >= 1);
    isosurface_walk walk;
    const walk_options walking = walk_of(options, cell_cut::cubes);
    surface_counts counts;
    counts.triangles =
        walk.run(samples, dim_x, dim_y, dim_z, walking,
                 [](const surface_slab &, int) -> crossed_cell_sink * { return nullptr; });
    counts.above = walk.above();
    return counts;
}

surface_counts stream_cube_mesh(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                                const double matrix[3][4], const mesh_extraction &options,
                                const mesh_stream &stream) {
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    VOXSURF_CHECK(stream.part != nullptr);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) VOXSURF_CHECK(std::isfinite(matrix[r][c]));
    }
    surface_counts counts;
    slab_stream shared{dim_x, dim_y, matrix, mirrors(matrix), &stream.part};
    std::vector<std::unique_ptr<mesh_slab>> slabs(
        static_cast<size_t>(isosurface_walk::most_slabs(options.threads)) *
        (options.bands ? isosurface_walk::band_count(dim_z) : 1));
    isosurface_walk walk;
    // Never merged, the slabs hold floats, which need not pack.
    walk_options walking = walk_of(options, cell_cut::cubes);
    walking.count_first = true;
    walking.counted = stream.counted;
    walking.thread_done = [] { thread_planes() = plane_set{}; };
    counts.triangles =
        walk.run(samples, dim_x, dim_y, dim_z, walking,
                 [&](const surface_slab &slab, int index) -> crossed_cell_sink * {
                     if (shared.stopped) return nullptr;
                     slabs[index] = std::make_unique<mesh_slab>(
                         dim_x, dim_y, dim_z, slab, options, cube_cells(), false, nullptr, &shared);
                     return slabs[index].get();
                 });
    bool any = false;
    for (const auto &slab : slabs) {
        if (!slab) continue;
        counts.vertices += slab->own_vertices();
        counts.open_edges += slab->open_edges;
        if (slab->has_box) join_bounds(slab->box, &counts.box, &any);
    }
    counts.above = walk.above();
    return counts;
}
