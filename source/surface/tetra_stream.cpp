/*
 * Walks the isosurface of a voxel volume and passes each crossed cell's faces, with placed points
 * and unit normals, to sinks the caller supplies, one per slab, without welding a mesh.
 * stream_tetra_faces checks its arguments, works out a normal for each triangle of the 256 corner
 * patterns, then runs the walk, whose callback wraps a caller's sink in a tetra_slab. Each
 * tetra_slab places points from half-grid coordinates and keeps its own tallies, which are added
 * up once the walk has returned. While walking, the slabs write only one thing in common, the stop
 * flag.
 */
#include "surface/tetra_stream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "surface/isosurface_walk.h"
#include "surface/tetra_cells.h"
#include "util/check.h"
#include "util/dvec3.h"

namespace {

// Where half-grid coordinate `half` lies: where extract_tetra_mesh and
// transform_positions put it, to the bit.
inline float position(uint32_t half, double scale, double offset) {
    // Scaled and offset in double and rounded to float once, at the end: half 3 with scale 2 and
    // offset 10 gives 1.5 * 2 + 10 = 13.
    return static_cast<float>(static_cast<double>(0.5f * static_cast<float>(half)) * scale +
                              offset);
}

// What the slabs of one walk share.
struct shared_stream {
    const tetra_placement &placement;
    const float (*normal)[12][3];  // per pattern and triangle
    const tetra_stream &stream;
    // The highest cell coordinate per axis: 5 samples make cells 0 to 3, so 5 - 2 = 3.
    int last_cell[3];
    std::atomic<bool> stopped{false};
};

// One slab's faces, placed from the half grid, cell by cell to its sink.
class tetra_slab : public crossed_cell_sink {
  public:
    tetra_slab(shared_stream *shared, std::unique_ptr<tetra_face_sink> sink)
        : shared_(shared), cells_(tetra_cells()), sink_(std::move(sink)) {}

    bool column(int x, int y, const crossed_cell *cells, int count) override {
        // Looked at once per column, so after one slab's sink refuses, another slab may still
        // deliver the rest of the column it is in.
        if (shared_->stopped) return false;
        const tetra_placement &o = shared_->placement;
        const int *last_cell = shared_->last_cell;
        const uint32_t cx = 2 * static_cast<uint32_t>(x), cy = 2 * static_cast<uint32_t>(y);
        float px[3], py[3], pz[3];
        // A cell spans three half-grid coordinates per axis, its low corner, midpoint and high
        // corner: x = 4 gives 8, 9 and 10. Those of x and y hold for the whole column, so only z
        // is placed per cell.
        for (uint32_t h = 0; h < 3; ++h) {
            px[h] = position(cx + h, o.scale[0], o.offset[0]);
            py[h] = position(cy + h, o.scale[1], o.offset[1]);
        }
        const int border = cell_border(x, last_cell[0], 0) | cell_border(y, last_cell[1], 1);
        // One bit per axis on which the cell lies at coordinate 0, with z's bit added per cell
        // below; together they index m.owned. A cell at x = 0, y = 3, z = 0 takes entry 1 | 4 = 5.
        const int first = (x == 0) | (y == 0) << 1;
        for (int c = 0; c < count; ++c) {
            const int code = crossed_cell_code(cells[c]), z = crossed_cell_z(cells[c]);
            const oriented_cell &m = cells_[code];
            const uint32_t cz = 2 * static_cast<uint32_t>(z);
            for (uint32_t h = 0; h < 3; ++h) pz[h] = position(cz + h, o.scale[2], o.offset[2]);
            // Room for every possible midpoint: the cell's 3 x 3 x 3 half-grid points less its 8
            // corners. The array is overwritten for the next cell, so a sink must copy what it
            // wants to keep.
            float point[19][3];
            for (int q = 0; q < m.points; ++q) {
                point[q][0] = px[m.half[q][0]];
                point[q][1] = py[m.half[q][1]];
                point[q][2] = pz[m.half[q][2]];
            }
            // The tallies below come after this call, so a refused cell adds nothing to the
            // vertices, open edges or box.
            if (!sink_->cell({m.count, point, m.corner, shared_->normal[code]})) {
                shared_->stopped = true;
                return false;
            }
            vertices += m.owned[first | (z == 0) << 2];
            open_edges += open_edges_at(m, border | cell_border(z, last_cell[2], 2));
            const uint32_t corner0[3] = {cx, cy, cz};
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], corner0[a] + m.lo[a]);
                hi_[a] = std::max(hi_[a], corner0[a] + m.hi[a]);
            }
        }
        return true;
    }

    // Frees the sink as soon as its slab is done; the tetra_slab itself stays, since its tallies
    // are read after the walk.
    void finish() override {
        sink_->end();
        sink_.reset();
    }

    // Adds the box of the points found to `box`.
    void join_box(bounds *box, bool *any) const {
        // Still at the starting values, so no cell was taken. One axis is enough to tell, as all
        // three are updated together.
        if (lo_[0] > hi_[0]) return;
        // Positions move monotonically with the coordinate along each axis,
        // so the box's corners are those of the extreme coordinates.
        const tetra_placement &o = shared_->placement;
        bounds b;
        for (int a = 0; a < 3; ++a) {
            const float at_lo = position(lo_[a], o.scale[a], o.offset[a]);
            const float at_hi = position(hi_[a], o.scale[a], o.offset[a]);
            // A negative scale swaps the ends: half-grid 2 to 6 at scale -1 and offset 0 gives -1
            // and -3, so the low side is -3.
            b.lo[a] = std::min(at_lo, at_hi);
            b.hi[a] = std::max(at_lo, at_hi);
        }
        join_bounds(b, box, any);
    }

    uint64_t vertices = 0, open_edges = 0;

  private:
    shared_stream *shared_;
    const oriented_cell *cells_;
    std::unique_ptr<tetra_face_sink> sink_;
    // The least and greatest half-grid coordinates of the slab's points.
    uint32_t lo_[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, hi_[3] = {0, 0, 0};
};

}  // namespace

surface_counts stream_tetra_faces(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                  unsigned char iso, const tetra_placement &placement, int threads,
                                  const tetra_stream &stream) {
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(threads >= 1);
    VOXSURF_CHECK(stream.slab != nullptr);
    for (double s : placement.scale) VOXSURF_CHECK(s != 0 && std::isfinite(s));
    // Two negative scales pass, since mirroring on two axes keeps the winding; one or three would
    // turn the faces inward.
    VOXSURF_CHECK(placement.scale[0] * placement.scale[1] * placement.scale[2] > 0);
    // Each face's normal, from its corners' offsets scaled as they are placed.
    auto normal = std::make_unique<float[][12][3]>(256);
    const oriented_cell *cells = tetra_cells();
    for (int code = 0; code < 256; ++code) {
        const oriented_cell &m = cells[code];
        for (int t = 0; t < m.count; ++t) {
            const unsigned char *h[3] = {m.half[m.corner[t][0]], m.half[m.corner[t][1]],
                                         m.half[m.corner[t][2]]};
            dvec3 e1, e2;
            for (int a = 0; a < 3; ++a) {
                // Half-grid steps become voxel units, then placed lengths: from 1 to 2 at scale 3
                // is 1.5. The offset cancels in a difference, so one normal serves a pattern
                // wherever its cell lies.
                e1[a] = (double(h[1][a]) - h[0][a]) * 0.5 * placement.scale[a];
                e2[a] = (double(h[2][a]) - h[0][a]) * 0.5 * placement.scale[a];
            }
            const dvec3 n = cross(e1, e2);
            const double l = length(n);
            for (int a = 0; a < 3; ++a) normal[code][t][a] = static_cast<float>(n[a] / l);
        }
    }
    shared_stream shared{placement, normal.get(), stream, {dim_x - 2, dim_y - 2, dim_z - 2}};
    // The faces are counted first: each slab then knows where its faces go.
    const walk_options walking{threads, true, stream.counted};
    // Sized before the walk so that callbacks fill separate entries without the vector ever
    // growing under them.
    std::vector<std::unique_ptr<tetra_slab>> slabs(isosurface_walk::most_slabs(threads));
    isosurface_walk walk;
    surface_counts counts;
    counts.triangles =
        walk.run(voxels, dim_x, dim_y, dim_z, iso, walking,
                 [&](const surface_slab &slab, int index) -> crossed_cell_sink * {
                     if (shared.stopped) return nullptr;
                     std::unique_ptr<tetra_face_sink> sink = stream.slab(slab.first_triangle);
                     // Leaves the slab's entry empty, which the summing loop below skips.
                     if (!sink) return nullptr;
                     slabs[index] = std::make_unique<tetra_slab>(&shared, std::move(sink));
                     return slabs[index].get();
                 });
    counts.above = walk.above();
    bool any = false;
    for (const auto &slab : slabs) {
        if (!slab) continue;
        counts.vertices += slab->vertices;
        counts.open_edges += slab->open_edges;
        slab->join_box(&counts.box, &any);
    }
    return counts;
}
