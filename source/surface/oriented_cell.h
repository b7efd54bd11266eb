// A cell's corner pattern as a welded mesh takes it: its triangles over its
// distinct points on the half-voxel grid, each wound outward, and what its
// edges and points are shared with.  The patterns of both algorithms
// (tetra_cells.h, cube_cells.h) take this form.
#pragma once

// A corner pattern's triangles as the mesh has them: those of
// generate_cell_triangles, in their order, each wound outward, over the cell's
// distinct points.  Points are on the half-voxel grid: offsets 0, 1 or 2 per
// axis from the cell's corner 0, doubled.
struct oriented_cell {
    int count;                    // triangles
    int points;                   // distinct points, in the order the triangles first use them
    unsigned char half[19][3];    // each point's offset
    unsigned char corner[12][3];  // each triangle's vertices, as points of the cell
    // Triangle edges in the cell's faces x = 0, x = 1, y = 0, y = 1, z = 0, z = 1.
    unsigned char on_side[6];
    // The points no earlier cell has: bit a of the index set when the cell is
    // the first along axis a (a point on a low face belongs to the cell before).
    unsigned char owned[8];
    unsigned char lo[3], hi[3];  // the least and greatest offset of a point, per axis
};

// Sets the fields that follow from a pattern's points and triangles: the
// edges in each face, the points each cell owns, the least and greatest offsets.
void complete_oriented_cell(oriented_cell *cell);

// Bit 2 axis when cell `i` is the first along `axis`, bit 2 axis + 1 when it
// is the last (`last`): the faces it has on the volume's sides.
inline int cell_border(int i, int last, int axis) {
    return (i == 0) << (2 * axis) | (i == last) << (2 * axis + 1);
}

// The open edges of a cell with pattern `m` and faces `border` on the
// volume's sides: the surface is closed everywhere else.
inline int open_edges_at(const oriented_cell &m, int border) {
    int n = 0;
    for (; border != 0; border &= border - 1) n += m.on_side[__builtin_ctz(border)];
    return n;
}
