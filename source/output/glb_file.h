// glTF 2.0 binary (GLB), written with tinygltf: one mesh and one node per
// label, named, each with a material of its colour.  The positions are
// glTF's own frame, metres with +Y up, and are written as given: the caller
// maps RAS millimetres (x, y, z) to (-x, z, y) / 1000 (glb_position).
#pragma once

#include <string>

#include "output/label_meshes.h"
#include "output/output_file.h"

// RAS millimetres to glTF's frame: +X the patient's left, +Y superior, +Z
// anterior (the patient faces the viewer), in metres.  A rotation: winding
// is kept.
void glb_position(const double ras_mm[3], float out[3]);

// Writes `meshes` as the whole of `out`; `generator` goes into the asset's
// generator field.  All labels share one position accessor, so shared
// boundaries are the same points in every mesh.  False, with errno (EIO
// when tinygltf refuses), when it cannot.
bool write_glb(output_writer &out, const label_meshes &meshes, const std::string &generator,
               int threads);
