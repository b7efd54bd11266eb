// The label writers in formats of the project's own: binary PLY with a label
// and a colour per face, OBJ with an object and a material per label and the
// MTL beside it.  Each writes the whole of `out`, from its start; false, with
// errno, when a write fails.
#pragma once

#include <string>

#include "output/label_meshes.h"
#include "output/output_file.h"

// Binary little-endian PLY: one vertex list, each face with its int `label`
// and uchar `red`, `green`, `blue`; a face two labels share appears once for
// each, wound out of it.
bool write_label_ply(output_writer &out, const label_meshes &meshes, const std::string &comment,
                     int threads);

// OBJ: `mtllib MTL_NAME`, the shared points, then per label "o NAME",
// "usemtl NAME" and its faces.  The names are identifier()s, made unique.
bool write_label_obj(output_writer &out, const label_meshes &meshes, const std::string &mtl_name,
                     const std::string &comment);

// The MTL that write_label_obj's materials name: per label "newmtl NAME" and
// its colour as Kd.
bool write_label_mtl(output_writer &out, const label_meshes &meshes, const std::string &comment);

// The unique names write_label_obj and write_label_mtl give the labels.
std::vector<std::string> unique_identifiers(const label_meshes &meshes);
