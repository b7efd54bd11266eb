// The surfaces of a label map: for every label, the faces between its voxels
// and those of any other label (the background, 0, and the outside of the
// volume among them), wound out of the label.  Two labels that touch share
// their faces to the bit: the same points, one face wound out of each.  Each
// label's faces are closed, every directed edge used as often as its
// reverse once: where two voxels of a label touch only along an edge or at a
// corner, the label's sheets there meet at a point of their own (a copy, at
// the same place) so that each stays a surface of its own.  The points are
// the corners of the voxels: the surface nets of the labels before any
// smoothing moves the points within their cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/fresh_vector.h"

struct label_surfaces {
    // x, y, z of each point, in voxel indices: the corner shared by voxels
    // (i - 1 .. i, j - 1 .. j, k - 1 .. k) lies at (i - 0.5, j - 0.5, k - 0.5).
    fresh_vector<float> positions;
    std::vector<uint32_t> labels;  // the non-zero labels met, ascending
    // For each point, the corner's first point: itself, or for a copy made
    // where a label's sheets touch, the point it copies, which it stays on.
    std::vector<uint32_t> same_as;
    // Per label, in the order of `labels`: three points per triangle, two
    // triangles per voxel face, wound counter-clockwise seen from outside.
    std::vector<fresh_vector<uint32_t>> triangles;
    size_t point_count() const { return positions.size() / 3; }
};

// Whether the corners of dims[0] x dims[1] x dims[2] voxels number fewer
// than 2^31, as extract_label_faces needs.
bool faces_can_number(const int dims[3]);

// The surfaces of the dims[0] x dims[1] x dims[2] labels at `labels` (x
// fastest), on up to `threads` threads (at least 1, checked).  The same
// surfaces, point for point and in the same order, on every thread count:
// the corners in the order of the grid (x fastest), then the copies.  The
// corners must number fewer than 2^31.
label_surfaces extract_label_faces(const uint32_t *labels, const int dims[3], int threads);

// True when the `triangles` triangles at `indices` (three points each) are
// closed and consistently wound: each directed edge used once, and its
// reverse once.  `scratch`, when given, holds UINT32_MAX for every point
// index the triangles use, and holds it again on return: a caller checking
// many surfaces of one set of points passes one, and the check then costs
// what the triangles do.
bool is_closed_surface(const uint32_t *indices, size_t triangles,
                       std::vector<uint32_t> *scratch = nullptr);
