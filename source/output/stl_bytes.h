// The bytes of binary STL, for the two writers of it in this module (the
// welded mesh's and the one straight from the walk); not for other callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/dvec3.h"

// Binary STL's 84 bytes before the faces: 80 of `comment` (which, unlike a text
// STL's, do not begin with "solid") and the face count.
constexpr size_t kStlHeaderBytes = 84;
void stl_header(char to[kStlHeaderBytes], const std::string &comment, uint32_t faces);

// Little-endian, whatever the host.
inline void put_u32(char *to, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    std::memcpy(to, b, 4);
}
inline void put_f32(char *to, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(to, v);
}

// One binary STL face at `to`: normal, three corners, two bytes of attributes
// (zero): 50 bytes.
inline void put_stl_face(char *to, const float normal[3], const float *const corner[3]) {
    for (int a = 0; a < 3; ++a) put_f32(to + 4 * a, normal[a]);
    for (int q = 0; q < 3; ++q) {
        for (int a = 0; a < 3; ++a) put_f32(to + 12 + 12 * q + 4 * a, corner[q][a]);
    }
    to[48] = to[49] = 0;
}
constexpr size_t kStlFaceBytes = 50;

// A face's normal as binary STL gives it: of unit length, from its corners
// (zero for a face of no area).
inline void stl_face_normal(const float *const corner[3], float normal[3]) {
    const dvec3 n =
        cross(to_dvec3(corner[1]) - to_dvec3(corner[0]), to_dvec3(corner[2]) - to_dvec3(corner[0]));
    const double l = length(n);
    for (int a = 0; a < 3; ++a) normal[a] = l > 0 ? static_cast<float>(n[a] / l) : 0;
}
