// The viewer's surface handed out as it is walked, for writers of formats
// that share no vertices: no mesh is welded or held.  Each slab's crossed
// cells come in order, each with its faces, placed and with their exact
// normals, in the order and winding of extract_tetra_mesh's triangles.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "surface/surface_counts.h"

// Where the points go: voxel index times scale plus offset, per axis, as
// transform_positions moves a mesh's.  The scales are finite and not 0, and
// their product is positive, so that the winding stays outward (checked).
struct tetra_placement {
    double scale[3] = {1, 1, 1}, offset[3] = {0, 0, 0};
};

// One crossed cell's faces.
struct tetra_cell_faces {
    int count;                         // faces
    const float (*points)[3];          // the cell's distinct points, placed
    const unsigned char (*corner)[3];  // each face's three points, wound outward
    // Each face's exact unit normal, from its corners' offsets within the cell
    // as placed, worked out once per pattern.
    const float (*normals)[3];
};

// Where one slab's faces go, cell by cell in walk order, on the thread that
// walks the slab.
class tetra_face_sink {
  public:
    virtual ~tetra_face_sink() = default;
    // False takes no more: the rest of the surface is only counted.
    virtual bool cell(const tetra_cell_faces &faces) = 0;
    // After the slab's last cell (also after a false).
    virtual void end() {}
};

struct tetra_stream {
    // With the surface's triangle count, before any slab, on the caller's thread.
    std::function<void(long long triangles)> counted;
    // The sink of a slab whose faces follow the surface's first
    // `first_triangle`, asked on the thread that walks it; null skips the
    // slab's faces (they are still counted).
    std::function<std::unique_ptr<tetra_face_sink>(long long first_triangle)> slab;
};

// Streams the surface of the dim_x x dim_y x dim_z voxels at `voxels` (x
// fastest) at `iso` on `threads` threads (at least 1, checked).  The counts
// are of the whole surface; its vertices, open edges and box are of the faces
// taken (all of them when no sink said false).
surface_counts stream_tetra_faces(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                  unsigned char iso, const tetra_placement &placement, int threads,
                                  const tetra_stream &stream);
