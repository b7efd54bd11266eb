// An independent transcription of the marching-tetrahedra tables and walk.
#pragma once

#include <array>
#include <vector>

#include "v3math.h"

// Edge names of one tetrahedron, eAB for vertices vA and vB.
enum Edge { e01, e02, e03, e12, e13, e23 };
// The case table of marching tetrahedra, transcribed independently of the code
// under test: for each 4-bit case, up to two triangles of edge points.
struct TetCase {
    int count;
    Edge tri[2][3];
};
extern const std::array<TetCase, 16> kTetCases;
// The six tetrahedra of a cell, as corner numbers.
extern const int kTetRows[6][4];

// The triangles the case list gives for one cell with corner positions `pos`
// and values `val`, row by row, each point the midpoint of its edge; returns
// their number (at most 12).
int ReferenceCellTriangles(const vec3 pos[8], const unsigned char val[8], unsigned char iso,
                           vec3 out[12][3]);

// A plain rendering of the isosurface walk for the loaded volume at `iso`:
// positions and normals, three floats per vertex, as the viewer must store them.
struct ReferenceSurface {
    std::vector<float> vertices, normals;
    long long triangles = 0;
};
ReferenceSurface ReferenceIsosurface(unsigned char iso);
