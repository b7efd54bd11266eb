// Fixtures shared by the unit tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "shapes/volume_shapes.h"
#include "support/reference.h"
#include "v3math.h"

// Installs a copy of `bytes` as the loaded volume (freeing any earlier one).
void MakeVolume(int nx, int ny, int nz, const std::vector<unsigned char> &bytes, float sx = 1,
                float sy = 1, float sz = 1);
void MakeVolume(const shape_volume &v, float sx = 1, float sy = 1, float sz = 1);
// Frees the loaded volume and zeroes the volume globals.
void ResetVolume();

// A fresh file under the test's temporary folder holding `content`; returns its path.
std::string WriteTempFile(const std::string &name, const std::string &content);
