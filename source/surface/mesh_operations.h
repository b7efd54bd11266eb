// What the exporter does to a surface mesh before it writes it: keep the
// largest piece, simplify, count open edges, compute vertex normals, move it
// into the output's units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "surface/placement.h"
#include "surface/surface_counts.h"
#include "surface/surface_mesh.h"

// Keeps only the connected component with the most triangles (the first met
// among equals; triangles that share a vertex are connected) and drops the
// vertices it does not use.  Returns the number of components there were.
size_t keep_largest_component(surface_mesh *mesh);

// Drops the vertices no triangle uses; the others keep their order.
void drop_unused_vertices(surface_mesh *mesh);

// The edges that only one triangle uses: an edge a -> b of a triangle with no
// triangle using b -> a.  In a consistently wound surface these are the edges
// of its open borders; a closed surface has none.
uint64_t count_boundary_edges(const surface_mesh &mesh);

// The same count for a surface straight from extract_tetra_mesh (or a
// part of it), whose positions lie in the box from `lo` to `hi`, in a fraction
// of the time: such a surface is closed inside the box and open exactly along
// its sides, so its open edges are those with both ends on one side.  Counts
// on up to `threads` threads.
uint64_t count_edges_on_box(const surface_mesh &mesh, const float lo[3], const float hi[3],
                            int threads = 1);

// How the mesh's edges are shared: an edge of one triangle is open, of two
// shared as in a surface, of more not manifold; a vertex where two sheets of
// triangles touch (its triangles fall into more than one fan) is pinched.
struct edge_census {
    uint64_t open = 0, shared = 0, over_shared = 0, pinched_vertices = 0;
    bool manifold() const { return over_shared == 0 && pinched_vertices == 0; }
};
edge_census take_edge_census(const surface_mesh &mesh);

struct simplify_result {
    size_t triangles_before = 0;
    size_t self_intersecting = 0;  // pairs of triangles that cross, left in the result
    size_t flat_removed = 0;       // triangles of no area that were left, and removed
};

// Simplifies with meshoptimizer towards `ratio` (0 < ratio <= 1, checked) of the
// triangles, keeping open borders in place, and drops the vertices no longer
// used.  The ratio decides the first attempt; any later one stops at the
// first's error, so that what it keeps is not paid for elsewhere.  A collapse
// can pinch the
// surface (edges of four triangles, sheets touching at a vertex), flatten a
// triangle to no area, or make triangles cross (meshoptimizer checks none of
// these): the vertices where one did are then kept as they are, as are those
// of pairs that crossed before, and the mesh simplified again from the start,
// so that a manifold mesh stays manifold, a closed one closed, and a surface
// that did not cut itself does not.  Up to 8 times; triangles of no area still
// left are then removed.  Checks on up to `threads` threads.
simplify_result simplify_mesh(surface_mesh *mesh, double ratio, int threads = 1);

// The connected components (triangles that share a vertex are connected).
size_t count_components(const surface_mesh &mesh);

// Removes triangles that repeat another's corners: two with opposite windings
// are a fold of no volume and both go; of copies with the same winding one
// stays.  The simplifier can leave such folds.
void drop_folded_pairs(surface_mesh *mesh);

// Area-weighted vertex normals, three floats per vertex, of unit length (zero
// for a vertex whose triangles have no area).
std::vector<float> vertex_normals(const surface_mesh &mesh);

// Each position becomes position * scale + offset, per axis.
void transform_positions(surface_mesh *mesh, const double scale[3], const double offset[3]);

// Each position p becomes matrix * (p, 1).  A matrix that mirrors (a negative
// determinant) would turn the triangles inside out, so their winding is then
// reversed: they still face out of the region above.
void place_positions(surface_mesh *mesh, const double matrix[3][4]);

bounds bounding_box(const surface_mesh &mesh);
