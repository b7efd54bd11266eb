// 3MF, written with lib3mf: one object per label, named, its colour a base
// material of one group, in millimetres; for multi-colour and multi-part
// printing.  Each object holds only its own points.
#pragma once

#include <string>

#include "output/label_meshes.h"
#include "output/output_file.h"

// Writes `meshes` (positions in millimetres) as the whole of `out`, through
// lib3mf's writer to a callback; `description` (the frame) and `application`
// go into the model's metadata.  False, with errno (EIO when lib3mf fails;
// *why then says what it said), when it cannot.
bool write_3mf(output_writer &out, const label_meshes &meshes, const std::string &description,
               const std::string &application, std::string *why);
