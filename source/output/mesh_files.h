// Mesh files: binary STL, binary little-endian PLY and text OBJ.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "surface/surface_mesh.h"

enum class mesh_format {
    stl,  // binary; one normal per face, no shared vertices: for 3D printing
    ply,  // binary little-endian, indexed, optional vertex normals
    obj,  // text, indexed, optional vertex normals
};

// The format named by the extension of `path` (.stl, .ply, .obj, in any
// case); false for any other.
bool mesh_format_of(const std::string &path, mesh_format *format);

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

// Makes the file room for `bytes` more bytes from its position on, so that a
// full disk fails before anything is written, and the file system lays the
// file out once.  False, with errno set, when there is no room; true also
// where the file system cannot reserve room.
bool reserve_file(std::FILE *f, uint64_t bytes);

// Writes `mesh` to `f` in `format`.  `normals` (three floats per vertex) is
// written by PLY and OBJ when not null; STL takes each face's normal from its
// corners.  `comment` goes into the file's header (a single line).  The
// binary formats are formatted on `threads` threads.  Returns false, with
// errno set, when a write fails.
bool write_mesh(std::FILE *f, mesh_format format, const surface_mesh &mesh,
                const std::vector<float> *normals, const std::string &comment, int threads = 1);
