// The isosurface as a welded, consistently wound triangle mesh, for files.
//
// The triangles are the viewer's (midpoint marching tetrahedra, "above" meaning
// strictly greater), in the viewer's order, but each is wound so that its
// normal, (p1 - p0) x (p2 - p0), points out of the region above the iso-value:
// counter-clockwise seen from outside.  Vertices are welded exactly: every
// surface point is the midpoint of a tetrahedron edge, so it is identified by
// its coordinates on the half-voxel grid, and every edge's midpoint is one
// vertex.  Vertices are numbered in the order the walk first meets them,
// whatever the number of threads.
//
// No GL, no globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct surface_mesh {
    std::vector<float> positions;   // x, y, z of each vertex
    std::vector<uint32_t> indices;  // three vertices per triangle
    size_t vertex_count() const { return positions.size() / 3; }
    size_t triangle_count() const { return indices.size() / 3; }
};

struct mesh_extraction {
    int threads = 1;
    // Half-voxel planes with up to this many points are indexed by a plain
    // array, larger ones by a hash table.
    size_t dense_plane_limit = size_t(1) << 24;
    // The most vertices a mesh may have: what a 32-bit index can number.
    uint64_t max_vertices = 0xFFFFFFFFull;
};

enum class mesh_status {
    ok,
    too_many_vertices,  // more vertices than max_vertices (a 32-bit index holds)
};

// Extracts the surface of the dim_x x dim_y x dim_z voxels at `voxels` (x fastest) at
// `iso` into `out`, in voxel-index units (voxel (i, j, k) at the point (i, j, k),
// as the viewer draws it).  `triangles` receives the triangle count, also when
// the mesh is refused for its size; nothing is put in `out` then.
mesh_status extract_surface_mesh(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                                 unsigned char iso, const mesh_extraction &options,
                                 surface_mesh *out, long long *triangles);
