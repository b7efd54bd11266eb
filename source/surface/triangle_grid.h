// A uniform grid over a mesh's triangles, each listed in every cell its box
// meets: where the searches for the nearest triangle and for crossing pairs
// look, instead of at every triangle.
#pragma once

#include <cstdint>
#include <vector>

#include "surface/surface_mesh.h"
#include "util/dvec3.h"

class triangle_grid {
  public:
    // About one cell per triangle, none smaller than the mean edge.
    explicit triangle_grid(const surface_mesh &mesh);

    const surface_mesh &mesh() const { return mesh_; }
    int64_t cells(int axis) const { return n_[axis]; }
    int64_t cell_count() const { return n_[0] * n_[1] * n_[2]; }
    double cell_size() const { return size_; }
    // The cell that holds `p`, each index clamped into the grid.
    void cell_of(const dvec3 &p, int64_t c[3]) const;
    // The triangles listed in cell `c` (a flat index), as [first, last).
    const uint32_t *begin(int64_t c) const { return items_.data() + start_[c]; }
    const uint32_t *end(int64_t c) const { return items_.data() + start_[c + 1]; }
    int64_t index(int64_t x, int64_t y, int64_t z) const { return (z * n_[1] + y) * n_[0] + x; }
    // Corner `q` of triangle `t`.
    dvec3 corner(uint32_t t, int q) const {
        return to_dvec3(&mesh_.positions[3 * size_t(mesh_.indices[3 * size_t(t) + q])]);
    }

  private:
    const surface_mesh &mesh_;
    dvec3 lo_{0, 0, 0};
    double size_ = 1;
    int64_t n_[3] = {1, 1, 1};
    std::vector<uint64_t> start_;  // of each cell's triangles in items_, and the end
    std::vector<uint32_t> items_;
};
