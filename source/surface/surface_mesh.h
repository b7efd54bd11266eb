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

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "surface/isosurface_walk.h"
#include "surface/oriented_cell.h"
#include "surface/surface_counts.h"
#include "util/fresh_vector.h"

struct surface_mesh {
    fresh_vector<float> positions;   // x, y, z of each vertex
    fresh_vector<uint32_t> indices;  // three vertices per triangle
    size_t vertex_count() const { return positions.size() / 3; }
    size_t triangle_count() const { return indices.size() / 3; }
};

// A vertex of a part of a split mesh on a plane of z that it shares with the
// next part: its half-grid x and y (twice its voxel coordinates) and its
// number.
struct plane_vertex {
    uint32_t x, y;
    uint64_t id;
    bool operator<(const plane_vertex &o) const { return x != o.x ? x < o.x : y < o.y; }
};

// A split mesh part's vertices on its first and last planes, sorted by
// (x, y), each once.
struct split_ends {
    std::vector<plane_vertex> first, last;
};

struct mesh_extraction {
    int threads = 1;  // at least 1 (checked)
    // The vertices of half-grid planes whose rows (along z) have up to this
    // many points are found in arrays of three rows at a time, those of longer
    // rows in hash tables.
    size_t dense_row_limit = size_t(1) << 14;
    // The most vertices a mesh may have: what a 32-bit index can number.
    uint64_t max_vertices = 0xFFFFFFFFull;
    // When set, names the walk in the progress line a long walk says.
    const char *progress = nullptr;
    // Walk, number and hand on the surface band after band of z
    // (walk_options::bands): the volume is read in the order it is stored,
    // a few bands at a time.  The triangles and vertices come band-major,
    // the same for every thread count.
    bool bands = false;
    size_t band_bytes = walk_options{}.band_bytes;  // held at a time (walk_options)
    // In bands: only bands [band_begin, band_end), for a walk split over
    // processes (walk_options).  The mesh is then the part those bands
    // make, numbered from 0 in the whole mesh's order, and `ends` (when
    // set) receives its vertices on its first and last planes of z, where
    // it joins the parts below and above (number_split_part).
    int band_begin = 0;
    int band_end = INT_MAX;
    split_ends *ends = nullptr;
    // In bands: the walk's first plane of z is its own, not the part
    // below's, and its last is no part above's: the sides of a file of its
    // own, whose edges on them are open edges, as on the volume's sides.
    bool own_first_plane = false;
    bool own_last_plane = false;
    // In bands: the samples a step at a time (walk_options::planes_of).
    std::function<walk_samples(int first, int planes)> planes_of = nullptr;
};

enum class mesh_status {
    ok,
    too_many_vertices,  // more vertices than max_vertices (a 32-bit index holds)
};

// Extracts the viewer's surface (marching tetrahedra) of the dim_x x dim_y x
// dim_z voxels at `voxels` (x fastest) at `iso` into `out`, in voxel-index
// units (voxel (i, j, k) at the point (i, j, k), as the viewer draws it).
// `counts` receives the triangles, also when the mesh is refused for its
// size (nothing is put in `out` then), the vertices, the samples above, and
// the open edges: the surface is closed inside the volume, so they are the
// triangle edges on its sides.  Its box is left alone.
mesh_status extract_tetra_mesh(const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                               unsigned char iso, const mesh_extraction &options, surface_mesh *out,
                               surface_counts *counts);

// Marching cubes' surface of the samples at their level, in voxel-index units:
// each vertex on a grid edge whose ends lie on either side of the level, where
// the linear interpolation of the two samples equals the level (at least
// 1/1024 of the edge from either end), one vertex per edge, each triangle
// wound out of the region above (cube_cells.h).  Otherwise as
// extract_tetra_mesh: welded, in walk order, the same on every thread count.
mesh_status extract_cube_mesh(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                              const mesh_extraction &options, surface_mesh *out,
                              surface_counts *counts);

// Numbers a part of a split mesh (mesh_extraction::band_begin) as the whole
// mesh numbers it: its vertices on its first plane (ends.first) are the part
// below's (`below`, that part's numbered_last) and go from `part`; the rest
// follow `first_vertex`, the vertices of the parts before, in their order.
// The part's indices take the new numbers.  False when a vertex of its first
// plane is not in `below`, or a number passes what an index holds.
bool number_split_part(surface_mesh *part, const split_ends &ends,
                       const std::vector<plane_vertex> &below, uint64_t first_vertex);
// ends.last with the numbers number_split_part gives them, known before the
// part below's are: what a part hands the part above it.
std::vector<plane_vertex> numbered_last(const split_ends &ends, uint64_t first_vertex);

// One slab of extract_cube_mesh's surface, welded within itself, for writers
// of formats that share no vertices: they take each slab's triangles as soon
// as it is walked, and no mesh is ever made of them.
struct mesh_slab_part {
    long long first_triangle;  // the mesh's triangles before the slab's
    size_t triangles;          // the slab's: the mesh's next ones, in its order
    const uint32_t *indices;   // three of the slab's vertices per triangle
    // Whether each triangle's vertices are wound 0, 2, 1: as a placement that
    // mirrors leaves them.
    bool reversed;
    const float *positions;  // x, y, z of each of the slab's vertices, placed
    size_t vertices;         // the slab's, those it shares with the slabs beside it included
};

struct mesh_stream {
    // With the surface's triangle count, before any part, on the caller's thread.
    std::function<void(long long triangles)> counted;
    // Each slab's part, on the thread that walked it, as soon as it is walked;
    // the arrays are the slab's until the call returns.  False takes no more
    // parts: the rest of the surface is only counted.
    std::function<bool(const mesh_slab_part &part)> part;
};

// The triangles of extract_cube_mesh's surface (of options' bands) and the
// samples above, only counted: what a process writing a share of a split
// file needs first.
surface_counts count_cube_mesh(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                               const mesh_extraction &options);

// extract_cube_mesh's surface, slab by slab into `stream`, on options.threads
// threads (options.max_vertices does not apply: nothing is numbered across
// slabs), each slab's points placed by `matrix` as place_positions places a
// mesh's (finite, checked).  The counts are extract_cube_mesh's, with the box
// of the placed points; every part was taken when stream.part never said false.
surface_counts stream_cube_mesh(const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                                const double matrix[3][4], const mesh_extraction &options,
                                const mesh_stream &stream);
