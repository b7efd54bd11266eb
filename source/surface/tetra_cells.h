// The viewer's marching tetrahedra as oriented cells: each corner pattern's
// triangles from generate_cell_triangles, in their order, wound outward.
#pragma once

#include "surface/oriented_cell.h"

// The 256 patterns, by corner code (bit c set when corner c is above).
const oriented_cell *tetra_cells();
