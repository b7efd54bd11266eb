// Mesh files: binary STL, binary little-endian PLY and text OBJ.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "surface_mesh.h"

enum class mesh_format {
    stl,  // binary; one normal per face, no shared vertices: for 3D printing
    ply,  // binary little-endian, indexed, optional vertex normals
    obj,  // text, indexed, optional vertex normals
};

// The format named by the extension of `path` (.stl, .ply, .obj, in any
// case); false for any other.
bool mesh_format_of(const std::string &path, mesh_format *format);

// Writes `mesh` to `f` in `format`.  `normals` (three floats per vertex) is
// written by PLY and OBJ when not null; STL takes each face's normal from its
// corners.  `comment` goes into the file's header (a single line).  The
// binary formats are formatted on `threads` threads.  Returns false, with
// errno set, when a write fails.
bool write_mesh(std::FILE *f, mesh_format format, const surface_mesh &mesh,
                const std::vector<float> *normals, const std::string &comment, int threads = 1);
