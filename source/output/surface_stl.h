// A volume's isosurface written straight to binary STL, as the walk finds it.
//
// STL shares no vertices, so the surface need not be welded or held: each
// thread formats its part of the walk and writes it at its place in the file
// while the walk goes on (output_writer).
#pragma once

#include <cstdint>
#include <string>

#include "output/output_file.h"
#include "surface/isosurface_walk.h"
#include "surface/mesh_operations.h"

struct stl_surface_options {
    unsigned char iso = 0;
    // Positions in the file: voxel index times scale plus offset, per axis.
    // The scales are finite and not 0, and their product is positive, so
    // that the winding stays outward (checked).
    double scale[3] = {1, 1, 1}, offset[3] = {0, 0, 0};
    int threads = 1;      // at least 1 (checked)
    std::string comment;  // into the file's header
};

struct stl_surface_result {
    uint64_t above = 0;       // samples above the level (marching cubes' surface only)
    long long triangles = 0;  // of the whole surface, also when nothing was written
    uint64_t vertices = 0;    // distinct points, as the welded mesh has them
    uint64_t open_edges = 0;  // edges of one triangle only: those on the volume's sides
    bounds box;               // of the positions written
    long long bytes = 0;      // written
};

// The viewer's surface: extract_surface_mesh's faces, in its order and
// winding, at the same positions once scaled and moved as transform_positions
// moves them; each normal is its face's exact one, computed once per cell
// pattern.  Writes the surface of the dim_x x dim_y x dim_z voxels at `voxels` (x
// fastest) as the whole of `out`, from its start.  An empty surface, or one of more than 4294967295
// triangles (what the format counts), is only counted: nothing is written.  Returns false, with
// errno set, when a write fails.
bool write_surface_stl(output_writer &out, const unsigned char *voxels, int dim_x, int dim_y,
                       int dim_z, const stl_surface_options &options, stl_surface_result *result);

// Marching cubes' surface: the faces of extract_cube_mesh, placed by `matrix`
// as place_positions places them, with the normals write_mesh gives them: the
// bytes write_mesh writes of that mesh.  Otherwise as write_surface_stl, for
// samples of any kind at their level; only the comment and the threads of
// `options` apply.  The matrix is finite (checked).
bool write_cube_surface_stl(output_writer &out, const walk_samples &samples, int dim_x, int dim_y,
                            int dim_z, const double matrix[3][4],
                            const stl_surface_options &options, stl_surface_result *result);
