// The surfaces of labels as the label writers take them: points shared by
// all, in the output's frame, and each label's own triangles, name and colour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct label_part {
    int64_t label = 0;
    std::string name;                   // as the table gives it, or the label's number
    std::array<uint8_t, 3> rgb{};       // sRGB
    const uint32_t *indices = nullptr;  // three per triangle, into the shared points
    size_t triangles = 0;
};

struct label_meshes {
    const float *positions = nullptr;  // x, y, z of each point
    size_t points = 0;
    std::vector<label_part> parts;  // in ascending label order
};

// `name` as one identifier: each run of characters other than letters,
// digits, '-', '_' and '.' (spaces, quotes, slashes, controls) made one '_';
// "_" for an empty name.  For OBJ, MTL and glTF names and file names.
std::string identifier(const std::string &name);
