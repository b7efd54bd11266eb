// Marching cubes' cell patterns, derived from one rule rather than typed in.
//
// A cell's surface points lie on its twelve axis edges, one on each edge whose
// ends differ (one above the level, one not).  On each of the cell's six faces
// the points are joined in pairs by segments that cut the face's corners above
// from those that are not; where a face has two corners above on one diagonal
// (the ambiguous face) each corner above is cut off on its own, so the corners
// above never join across a face.  The rule looks at a face's four corners
// only, so the two cells that share a face join its points alike and the
// surface has no cracks.  Every point then ends two segments, and the segments
// close into loops; each loop is cut into a fan of triangles from its first
// point, wound counter-clockwise seen from the side that is not above, so that
// each normal points out of the region above.
#pragma once

#include "surface/oriented_cell.h"

// The 256 patterns, by corner code (bit c set when corner c is above; corner c
// at (c & 1, c >> 1 & 1, c >> 2 & 1)), in the mesh's table form: points on the
// half-voxel grid, where an edge's midpoint stands for the point on it.
const oriented_cell *cube_cells();

// Triangles per pattern, for the walk's counting.
const int *cube_cell_triangles();
