// Marching tetrahedra: the triangles of the iso-surface inside one cell.
#pragma once

#include "v3math.h"
#include "volume.h"

struct triangle {
    vec3 p[3];  // corners; their order is the winding
    vec3 n[3];  // never written here
};

// Writes the triangles of cell `c` at `isovalue` to triangles[0], triangles[1], ...
// and returns their number, 0 to 12; `triangles` must have room for 12.  A corner
// is above the iso-value when its value is strictly greater.  Every point is the
// midpoint of a tetrahedron edge whose ends lie on different sides.  Only the `p`
// fields of the returned records are written.
int generate_cell_triangles(triangle *triangles, cell c, unsigned char isovalue);
