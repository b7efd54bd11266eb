// Mesh files: binary STL, binary little-endian PLY and text OBJ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/output_file.h"
#include "surface/surface_mesh.h"

enum class mesh_format {
    stl,  // binary; one normal per face, no shared vertices: for 3D printing
    ply,  // binary little-endian, indexed, optional vertex normals
    obj,  // text, indexed, optional vertex normals
};

// What each format is and can hold.
struct mesh_format_info {
    mesh_format format;
    const char *extension;    // ".stl"
    const char *name;         // "STL"
    const char *description;  // "binary STL", as the usage text lists it
    bool vertex_normals;      // carries a normal per vertex (else one per face)
    bool shares_vertices;     // indexed; without it a surface is written as it is walked
    uint64_t most_triangles;  // the most the format can count
};

// Every format, in the order the usage text lists them.
extern const mesh_format_info kMeshFormats[3];

const mesh_format_info &mesh_format_info_of(mesh_format format);

// The format named by the extension of `path` (.stl, .ply, .obj, in any
// case); false for any other.
bool mesh_format_of(const std::string &path, mesh_format *format);

// The formats' extensions as a list in words: ".stl, .ply or .obj", or with
// `described`, ".stl (binary STL), .ply (binary PLY) or .obj (text OBJ)".
std::string mesh_extensions_text(bool described);

// Writes the `triangles` triangles at `indices` (three per triangle, into the
// x, y, z triples at `positions`) as a binary STL, the whole of `out`.
bool write_stl_triangles(output_writer &out, const float *positions, const uint32_t *indices,
                         size_t triangles, const std::string &comment, int threads);

// The pieces the PLY and OBJ writers share with the label writers:
// binary PLY's vertex records (x, y, z floats, and nx, ny, nz with
// `normals`) of `points` points from byte `at`, on `threads` threads; false,
// with errno, when a write fails.
bool write_ply_vertices(output_writer &out, uint64_t at, const float *positions, size_t points,
                        const float *normals, int threads);
// OBJ's lines of `count` triples: "TAG x y z" ("v", "vn").
void put_obj_triples(output_run &w, const char *tag, const float *xyz, size_t count);
// OBJ's face lines of `triangles` triangles, counting from 1; with
// `normals`, each vertex with its own normal ("f 1//1 ...").
void put_obj_faces(output_run &w, const uint32_t *indices, size_t triangles, bool normals);

// Where a binary PLY of `vertices` and `triangles` puts its parts: its
// header, then the vertex records (with `normals`, 24 bytes each, else 12),
// then the faces'.
struct ply_layout {
    std::string header;
    size_t vertex_bytes;
    uint64_t vertices_at, faces_at, end;
};
ply_layout ply_layout_of(uint64_t vertices, uint64_t triangles, bool normals,
                         const std::string &comment);

// Writes `mesh` as a part of the PLY laid out by `layout`: its vertices as
// the file's from `first_vertex` on and its faces from `first_triangle` on,
// their indices already the file's; `normals` as write_mesh's.  The header
// is the caller's.  For a file written by several processes, each its part.
bool write_ply_part(output_writer &out, const ply_layout &layout, uint64_t first_vertex,
                    uint64_t first_triangle, const surface_mesh &mesh,
                    const std::vector<float> *normals, int threads);

// Writes `mesh` in `format` as the whole of `out`, from its start.  `normals`
// (three floats per vertex, checked) is written by PLY and OBJ when not null;
// STL takes each face's normal from its corners.  `comment` goes into the
// file's header (a single line).  The binary formats are formatted on
// `threads` threads (at least 1).  Returns false, with errno set, when a
// write fails.
bool write_mesh(output_writer &out, mesh_format format, const surface_mesh &mesh,
                const std::vector<float> *normals, const std::string &comment, int threads = 1);
