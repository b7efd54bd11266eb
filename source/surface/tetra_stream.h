// The viewer's surface handed out as it is walked, for writers of formats
// that share no vertices: no mesh is welded or held.  Each slab's faces come
// in runs, placed and with their exact normals, in the order and winding of
// extract_tetra_mesh's triangles.
#pragma once

#include <cstddef>
#include <functional>

#include "surface/surface_counts.h"

// Where the points go: voxel index times scale plus offset, per axis, as
// transform_positions moves a mesh's.  The scales are finite and not 0, and
// their product is positive, so that the winding stays outward (checked).
struct tetra_placement {
    double scale[3] = {1, 1, 1}, offset[3] = {0, 0, 0};
};

// A run of one slab's faces.
struct tetra_faces {
    long long first_triangle;  // the surface's triangles before these
    size_t count;
    const float *corners;  // nine floats a face: its three corners' x, y, z
    // Three floats a face: its exact unit normal, from its corners' offsets
    // within the cell as placed, worked out once per pattern.
    const float *normals;
};

struct tetra_stream {
    // With the surface's triangle count, before any faces, on the caller's thread.
    std::function<void(long long triangles)> counted;
    // Each run, on the thread that walked it, as soon as it is found; the
    // arrays are the stream's until the call returns.  False takes no more
    // faces: the rest of the surface is only counted.
    std::function<bool(const tetra_faces &faces)> faces;
};

// Streams the surface of the dim_x x dim_y x dim_z voxels at `voxels` (x
// fastest) at `iso` on `threads` threads (at least 1, checked).  The counts
// are of the whole surface; its vertices, open edges and box are of the faces
// taken (all of them when stream.faces never said false).
surface_counts stream_tetra_faces(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                  unsigned char iso, const tetra_placement &placement, int threads,
                                  const tetra_stream &stream);
