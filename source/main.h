// The viewer's settings, vertex arrays and geometry generators, shared with the
// tests.  main.cpp defines all of it; built with VOXSURF_GEOMETRY_ONLY it leaves
// out everything that touches GL and GLUT, so the generators can be tested
// without a display (see CMakeLists.txt).
#pragma once

#include <sys/time.h>

#include "v3math.h"

// ---- Viewer settings: changed by the keyboard and mouse, read by the frame. ----
extern int display_mode;         // 0 points, 1 cubes, 2 isosurface
extern int use_arrays;           // 1: draw from the vertex arrays; 0: immediate calls
extern unsigned char isovalue;   // surface value; centre of the point/cube band
extern unsigned char epsilon;    // half-width of the point/cube band
extern int regenerate_arrays;    // 1: the arrays are stale; the next array draw refills
extern int entered_number;       // number typed so far, consumed by `i` and `e`
extern int display_fps_counter;  // 1: print the frame rate every 30 frames
extern int backface_culling;     // 1: GL_CULL_FACE is on
extern float camDistance;        // eye distance from the volume's centre, world units
extern float camRotZ;            // rotation about z, degrees
extern float camAzimuth;         // elevation above the x-y plane, degrees, within ±89.99
extern int mouse_mode;           // GLUT button of the drag: 0 rotate (also idle), 2 zoom
extern int mx, my;               // pointer position at the press that began the drag
extern float saved_camRotZ, saved_camAzimuth, saved_camDistance;  // camera at that press
extern struct timeval t0, t1;  // start and end of the current 30-frame period
extern int frames_drawn;       // frames drawn in the current period

// ---- Vertex and normal arrays, three floats per vertex, filled by the generators. ----
constexpr int kArrayFloats = 15000000;
constexpr int kMaxVertices = kArrayFloats / 3;
extern float vertices[kArrayFloats];
extern float normals[kArrayFloats];
extern int num_vertices_in_array;       // vertices stored, at most kMaxVertices
extern long long num_vertices_dropped;  // appends refused since ClearArrays: arrays full

// Empties the arrays (the floats stay in memory) and resets the dropped count.
void ClearArrays();
// Appends one vertex; when the arrays are full it stores nothing and counts the
// vertex in num_vertices_dropped instead.
void AddVertexToArray(vec3 v, vec3 n);

// ---- Generators: append the current mode's geometry; none empties the arrays. ----
// One vertex per voxel with |value - isovalue| <= epsilon, at the voxel's centre.
void FillArrayWithPoints();
// Six quads (24 vertices) per such voxel, filling the voxel's box.
void FillArrayWithCubes();
// Three vertices per triangle of the isosurface at isovalue, in voxel-index units,
// each triangle with one flat normal; prints "generated %d triangles".  Cells go
// x outermost, z innermost; within a cell, the triangles of generate_cell_triangles.
void FillArrayWithIsosurface();
// The same walk done plainly, one get_cell and generate_cell_triangles per cell,
// without the print; returns the triangle count.  FillArrayWithIsosurface uses
// it for volumes its faster walk cannot take; the benchmark compares the two.
long long GenerateIsosurfaceCellByCell();
// The fill's fast walk through the extraction engine on `threads` threads,
// without the print; returns the triangle count.  The arrays end up the same,
// bit for bit, whatever the number of threads.
long long GenerateIsosurfaceFast(int threads);
