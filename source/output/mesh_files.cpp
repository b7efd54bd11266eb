/*
 * Writes triangle meshes as binary STL, binary PLY or text OBJ, with write_mesh checking the
 * arrays and choosing the writer. The binary formats have records of fixed size, so a record's
 * place follows from its index: room is reserved, the header goes out, and threads then fill the
 * records. OBJ lines vary in length, so one output_run puts them out in order. The pieces outside
 * the anonymous namespace also serve callers that write labels or only a part of a PLY.
 */
#include "output/mesh_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "output/output_file.h"
#include "output/records.h"
#include "output/stl_bytes.h"
#include "util/check.h"
#include "util/lower_case.h"

namespace {

bool write_stl(output_writer &out, const surface_mesh &mesh, const std::string &comment,
               int threads) {
    return write_stl_triangles(out, mesh.positions.data(), mesh.indices.data(),
                               mesh.triangle_count(), comment, threads);
}

// A whole file is the case of a single part that starts at vertex 0 and triangle 0. Reserving up
// to layout.end comes first, so that on file systems that can reserve room a full disk fails
// before the header is written.
bool write_ply(output_writer &out, const surface_mesh &mesh, const std::vector<float> *normals,
               const std::string &comment, int threads) {
    const ply_layout layout =
        ply_layout_of(mesh.vertex_count(), mesh.triangle_count(), normals != nullptr, comment);
    return out.reserve(layout.end) && out.write(layout.header.data(), layout.header.size(), 0) &&
           write_ply_part(out, layout, 0, 0, mesh, normals, threads);
}

// Takes no thread count: where a line starts depends on the length of the lines before it.
bool write_obj(output_writer &out, const surface_mesh &mesh, const std::vector<float> *normals,
               const std::string &comment) {
    output_run w(&out, 0);
    w.text("# " + one_line(comment) + "\n");
    put_obj_triples(w, "v", mesh.positions.data(), mesh.vertex_count());
    if (normals) put_obj_triples(w, "vn", normals->data(), mesh.vertex_count());
    put_obj_faces(w, mesh.indices.data(), mesh.triangle_count(), normals != nullptr);
    return w.end();
}

}  // namespace

// The counts are those of the whole file. The header's length depends on the comment and on the
// digits of both counts, so processes that share a file must pass the same arguments to agree on
// the offsets.
ply_layout ply_layout_of(uint64_t vertices, uint64_t triangles, bool normals,
                         const std::string &comment) {
    ply_layout l;
    l.header = "ply\nformat binary_little_endian 1.0\ncomment " + one_line(comment) +
               "\nelement vertex " + std::to_string(vertices) +
               "\nproperty float x\nproperty float y\nproperty float z\n";
    if (normals) l.header += "property float nx\nproperty float ny\nproperty float nz\n";
    l.header += "element face " + std::to_string(triangles) +
                "\nproperty list uchar uint vertex_indices\nend_header\n";
    l.vertex_bytes = normals ? 24 : 12;
    l.vertices_at = l.header.size();
    // A face takes 13 bytes, a count byte and three 4-byte indices. With normals, 8 vertices and
    // 12 triangles put the faces 192 bytes after vertices_at and the end 156 bytes after that.
    l.faces_at = l.vertices_at + l.vertex_bytes * vertices;
    l.end = l.faces_at + 13 * triangles;
    return l;
}

bool write_ply_part(output_writer &out, const ply_layout &layout, uint64_t first_vertex,
                    uint64_t first_triangle, const surface_mesh &mesh,
                    const std::vector<float> *normals, int threads) {
    // The layout fixed the vertex stride, so normals that disagree with it would put the vertices
    // at wrong offsets.
    VOXSURF_CHECK((normals != nullptr) == (layout.vertex_bytes == 24));
    // Without normals, a part whose first_vertex is 1000 starts 12000 bytes into the vertex block.
    // If the vertices fail, the faces are not tried.
    return write_ply_vertices(out, layout.vertices_at + layout.vertex_bytes * first_vertex,
                              mesh.positions.data(), mesh.vertex_count(),
                              normals ? normals->data() : nullptr, threads) &&
           write_records(out, layout.faces_at + 13 * first_triangle, mesh.triangle_count(), 13,
                         threads, [&](size_t t, char *to) {
                             to[0] = 3;
                             if (kLittleEndian) {
                                 // The three indices already have the file's byte order here, so
                                 // one copy takes them as they are.
                                 std::memcpy(to + 1, &mesh.indices[3 * t], 12);
                             } else {
                                 for (int q = 0; q < 3; ++q)
                                     put_u32(to + 1 + 4 * q, mesh.indices[3 * t + q]);
                             }
                         });
}

bool write_ply_vertices(output_writer &out, uint64_t at, const float *positions, size_t points,
                        const float *normals, int threads) {
    if (kLittleEndian && !normals) {
        // The file's vertices are the positions as they lie in memory.
        return write_bytes(out, at, positions, 3 * points * sizeof(float), threads);
    }
    // Positions and normals lie in separate arrays but alternate in the file, so each record is
    // put together here: x, y, z at bytes 0 to 11, the normal at 12 to 23.
    return write_records(out, at, points, normals ? 24 : 12, threads, [&](size_t v, char *to) {
        for (int a = 0; a < 3; ++a) put_f32(to + 4 * a, positions[3 * v + size_t(a)]);
        if (normals) {
            for (int a = 0; a < 3; ++a) put_f32(to + 12 + 4 * a, normals[3 * v + size_t(a)]);
        }
    });
}

// Checks for failure once a line, so a full disk ends a long list early; the caller learns of it
// from the run.
void put_obj_triples(output_run &w, const char *tag, const float *xyz, size_t count) {
    for (size_t v = 0; v < count && !w.failed(); ++v) {
        w.text(tag);
        for (int a = 0; a < 3; ++a) {
            *w.room(1) = ' ';
            put_number(w, xyz[3 * v + size_t(a)]);
        }
        *w.room(1) = '\n';
    }
}

// With normals, the triangle 0, 1, 2 becomes "f 1//1 2//2 3//3".
void put_obj_faces(output_run &w, const uint32_t *indices, size_t triangles, bool normals) {
    for (size_t t = 0; t < triangles && !w.failed(); ++t) {
        *w.room(1) = 'f';
        for (int q = 0; q < 3; ++q) {
            // OBJ counts from 1; with normals, vertex i has normal i.
            const uint64_t i = uint64_t(indices[3 * t + size_t(q)]) + 1;
            *w.room(1) = ' ';
            // The index was widened to 64 bits before the 1 was added; in 32 bits, 4294967295
            // would wrap to 0, which is no OBJ index.
            put_number(w, i);
            if (normals) {
                // The empty field between the slashes is the texture coordinate's, which these
                // files do not have.
                w.text("//");
                put_number(w, i);
            }
        }
        *w.room(1) = '\n';
    }
}

// The header counts faces in 32 bits, so `triangles` must not pass 0xFFFFFFFF, the limit
// kMeshFormats gives for STL.
bool write_stl_triangles(output_writer &out, const float *positions, const uint32_t *indices,
                         size_t triangles, const std::string &comment, int threads) {
    VOXSURF_CHECK(threads >= 1);
    char header[kStlHeaderBytes];
    stl_header(header, comment, static_cast<uint32_t>(triangles));
    if (!out.reserve(sizeof header + kStlFaceBytes * triangles) ||
        !out.write(header, sizeof header, 0)) {
        return false;
    }
    return write_records(out, sizeof header, triangles, kStlFaceBytes, threads,
                         [&](size_t t, char *to) {
                             // STL shares no vertices, so the corners are looked up for each face:
                             // index 5 points at positions[15]. size_t comes before the
                             // multiplication, as three times a large index can pass 32 bits.
                             const float *c[3] = {positions + 3 * size_t(indices[3 * t]),
                                                  positions + 3 * size_t(indices[3 * t + 1]),
                                                  positions + 3 * size_t(indices[3 * t + 2])};
                             float normal[3];
                             stl_face_normal(c, normal);
                             put_stl_face(to, normal, c);
                         });
}

void stl_header(char to[kStlHeaderBytes], const std::string &comment, uint32_t faces) {
    // A binary STL header that began with "solid" would read as a text STL.
    const std::string line = one_line(comment);
    // Only a comment that starts with the word is changed: "solid cube" becomes "binary STL: solid
    // cube".
    const std::string text = line.rfind("solid", 0) == 0 ? "binary STL: " + line : line;
    std::memset(to, 0, kStlHeaderBytes);
    // The text field is 80 bytes: longer text is cut, and shorter text is followed by the zeros
    // set above. The face count comes right after it.
    std::memcpy(to, text.data(), std::min<size_t>(text.size(), 80));
    put_u32(to + 80, faces);
}

// clang-format off
const mesh_format_info kMeshFormats[3] = {
    // format          ext     name   description    vertex normals  shared  most triangles
    {mesh_format::stl, ".stl", "STL", "binary STL",  false,          false,  0xFFFFFFFFull},
    {mesh_format::ply, ".ply", "PLY", "binary PLY",  true,           true,   UINT64_MAX},
    {mesh_format::obj, ".obj", "OBJ", "text OBJ",    true,           true,   UINT64_MAX},
};
// clang-format on

const mesh_format_info &mesh_format_info_of(mesh_format format) {
    for (const mesh_format_info &info : kMeshFormats) {
        if (info.format == format) return info;
    }
    // A string literal is not null, so its negation is false and the check fails whenever the loop
    // finds no entry.
    VOXSURF_CHECK(!"a format of the table");
    return kMeshFormats[0];
}

// Leaves *format as it was when no extension matches.
bool mesh_format_of(const std::string &path, mesh_format *format) {
    const std::string ext = lower_extension_of(path);
    for (const mesh_format_info &info : kMeshFormats) {
        if (ext == info.extension) {
            *format = info.format;
            return true;
        }
    }
    return false;
}

std::string mesh_extensions_text(bool described) {
    std::string text;
    const size_t n = sizeof kMeshFormats / sizeof kMeshFormats[0];
    for (size_t i = 0; i < n; ++i) {
        // With three formats, i = 1 puts ", " before its extension and i = 2, the last, puts " or
        // ".
        if (i > 0) text += i + 1 == n ? " or " : ", ";
        text += kMeshFormats[i].extension;
        if (described) text += std::string(" (") + kMeshFormats[i].description + ")";
    }
    return text;
}

bool write_mesh(output_writer &out, mesh_format format, const surface_mesh &mesh,
                const std::vector<float> *normals, const std::string &comment, int threads) {
    VOXSURF_CHECK(threads >= 1);
    VOXSURF_CHECK(mesh.positions.size() % 3 == 0 && mesh.indices.size() % 3 == 0);
    // One normal per vertex means as many floats as the positions have; the writers index both
    // arrays with the same vertex number.
    VOXSURF_CHECK(normals == nullptr || normals->size() == mesh.positions.size());
    switch (format) {
        case mesh_format::stl:
            // The normals are not passed on, as STL has no place for one per vertex.
            return write_stl(out, mesh, comment, threads);
        case mesh_format::ply:
            return write_ply(out, mesh, normals, comment, threads);
        case mesh_format::obj:
            return write_obj(out, mesh, normals, comment);
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return false;
}
