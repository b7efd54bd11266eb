/*
 * Turns a triangle mesh into the bytes of an STL, PLY or OBJ file. write_mesh checks the array
 * sizes and picks the writer by format. The two binary formats have records of fixed size, so
 * WriteRecords can compute where record i lies and let threads format different parts of the
 * output; the header goes through the stream first. OBJ lines vary in length, so they pass in
 * order through one Writer, whose result is known only after its last Flush. The table
 * kMeshFormats serves the lookups and the list of extensions.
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

#include "output/mapped_output.h"
#include "output/output_file.h"
#include "output/stl_bytes.h"
#include "util/check.h"

namespace {

// Collects output and hands it to the stream in large pieces.
class Writer {
  public:
    explicit Writer(std::FILE *f) : f_(f), buffer_(new char[kPiece]) {}
    ~Writer() { Flush(); }

    // Room for n more bytes, written at the returned place; n at most kRoom.
    char *Room(size_t n) {
        // With n at most kRoom, an emptied buffer has space for it. The returned pointer holds
        // only until the next call, which may flush and start over.
        if (used_ + n > kPiece) Flush();
        char *at = buffer_.get() + used_;
        used_ += n;
        return at;
    }
    void Bytes(const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        while (n > 0) {
            const size_t piece = std::min(n, kRoom);
            std::memcpy(Room(piece), p, piece);
            p += piece;
            n -= piece;
        }
    }
    void Text(const std::string &s) { Bytes(s.data(), s.size()); }
    // The shortest text that reads back as the same float, or a whole number.
    template <class T>
    void Number(T x) {
        // Takes 32 bytes, more than the longest float or 64-bit integer text, then gives back what
        // to_chars left over: 0.5 fills 3 bytes, so used_ drops by 29.
        char *at = Room(32);
        used_ -= 32 - static_cast<size_t>(std::to_chars(at, at + 32, x).ptr - at);
    }
    void Char(char c) { *Room(1) = c; }

    bool Flush() {
        // One short write makes ok_ false for good. Later pieces are dropped, but used_ still
        // returns to 0, so callers can keep adding text and look at the result once at the end.
        if (used_ > 0 && ok_) ok_ = std::fwrite(buffer_.get(), 1, used_, f_) == used_;
        used_ = 0;
        return ok_;
    }

    static constexpr size_t kRoom = 4096;

  private:
    static constexpr size_t kPiece = size_t(1) << 20;
    std::FILE *f_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    bool ok_ = true;
};

constexpr size_t kMostRecordBytes = 64;

// Writes `records` records of `size` bytes each (at most kMostRecordBytes) to
// `f` on `threads` threads: format(i, to) puts record i at `to`.  Each thread
// formats its share in place; where a piece of the output begins or ends
// within a record, that record is formatted aside and cut.
template <class Format>
bool WriteRecords(std::FILE *f, size_t records, size_t size, int threads, Format format) {
    VOXSURF_CHECK(size <= kMostRecordBytes);
    const direct_fill fill = [&](uint64_t first, size_t n, char *to) {
        char part[kMostRecordBytes];
        // A range can start inside a record. With 13-byte records, first = 30 and n = 25 give
        // record 2 and skip 4: 9 bytes finish record 2, record 3 goes whole into place, and 3
        // bytes begin record 4. A record on a border is formatted once for each side, so format
        // must depend only on i and on data that stays unchanged.
        size_t record = static_cast<size_t>(first / size), skip = static_cast<size_t>(first % size);
        if (skip > 0) {
            format(record++, part);
            const size_t piece = std::min(n, size - skip);
            std::memcpy(to, part + skip, piece);
            to += piece;
            n -= piece;
        }
        for (; n >= size; n -= size, to += size) format(record++, to);
        if (n > 0) {
            format(record, part);
            std::memcpy(to, part, n);
        }
    };
    return write_filled(f, uint64_t(records) * size, fill, threads);
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A line break in the comment would end the comment line of a PLY or OBJ file, and the rest would
// be read as part of the header or the geometry.
std::string OneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

bool WriteStl(std::FILE *f, const surface_mesh &mesh, const std::string &comment, int threads) {
    char header[kStlHeaderBytes];
    stl_header(header, comment, static_cast<uint32_t>(mesh.triangle_count()));
    if (!reserve_file(f, sizeof header + kStlFaceBytes * mesh.triangle_count()) ||
        std::fwrite(header, 1, sizeof header, f) != sizeof header) {
        return false;
    }
    const float *p = mesh.positions.data();
    const uint32_t *ix = mesh.indices.data();
    return WriteRecords(f, mesh.triangle_count(), kStlFaceBytes, threads, [&](size_t t, char *to) {
        // Triangle t has its corners at ix[3t] to ix[3t + 2], and vertex v its coordinates at
        // p[3v] to p[3v + 2]. The index is widened to size_t before the multiplication, since 3
        // times a large 32-bit index would wrap.
        const float *c[3] = {p + 3 * size_t(ix[3 * t]), p + 3 * size_t(ix[3 * t + 1]),
                             p + 3 * size_t(ix[3 * t + 2])};
        float normal[3];
        stl_face_normal(c, normal);
        put_stl_face(to, normal, c);
    });
}

bool WritePly(std::FILE *f, const surface_mesh &mesh, const std::vector<float> *normals,
              const std::string &comment, int threads) {
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment " + OneLine(comment) +
                         "\nelement vertex " + std::to_string(mesh.vertex_count()) +
                         "\nproperty float x\nproperty float y\nproperty float z\n";
    if (normals) header += "property float nx\nproperty float ny\nproperty float nz\n";
    header += "element face " + std::to_string(mesh.triangle_count()) +
              "\nproperty list uchar uint vertex_indices\nend_header\n";
    // Six 4-byte floats with normals, three without. A face takes 13 bytes: one for the corner
    // count and 4 for each of three indices. So 4 vertices with normals and 2 triangles reserve 96
    // + 26 = 122 bytes after the header.
    const size_t width = normals ? 24 : 12;
    if (!reserve_file(f, header.size() + width * mesh.vertex_count() +
                             13 * uint64_t(mesh.triangle_count())) ||
        std::fputs(header.c_str(), f) < 0) {
        return false;
    }
    bool vertices_ok;
    if (kLittleEndian && !normals) {
        // The file's vertices are the positions as they lie in memory.
        vertices_ok =
            write_bytes(f, mesh.positions.data(), mesh.positions.size() * sizeof(float), threads);
    } else {
        vertices_ok = WriteRecords(f, mesh.vertex_count(), width, threads, [&](size_t v, char *to) {
            for (int a = 0; a < 3; ++a) put_f32(to + 4 * a, mesh.positions[3 * v + a]);
            if (normals) {
                for (int a = 0; a < 3; ++a) put_f32(to + 12 + 4 * a, (*normals)[3 * v + a]);
            }
        });
    }
    return vertices_ok &&
           WriteRecords(f, mesh.triangle_count(), 13, threads, [&](size_t t, char *to) {
               to[0] = 3;
               if (kLittleEndian) {
                   std::memcpy(to + 1, &mesh.indices[3 * t], 12);
               } else {
                   for (int q = 0; q < 3; ++q) put_u32(to + 1 + 4 * q, mesh.indices[3 * t + q]);
               }
           });
}

bool WriteObj(Writer &w, const surface_mesh &mesh, const std::vector<float> *normals,
              const std::string &comment) {
    w.Text("# " + OneLine(comment) + "\n");
    auto triple = [&](const char *tag, const float *xyz) {
        w.Text(tag);
        for (int a = 0; a < 3; ++a) {
            w.Char(' ');
            w.Number(xyz[a]);
        }
        w.Char('\n');
    };
    // Positions, normals and faces keep the mesh's order, because a face names its vertices and
    // normals by their place in the file.
    for (size_t v = 0; v < mesh.vertex_count(); ++v) triple("v", &mesh.positions[3 * v]);
    if (normals) {
        for (size_t v = 0; v < mesh.vertex_count(); ++v) triple("vn", &(*normals)[3 * v]);
    }
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        w.Char('f');
        for (int q = 0; q < 3; ++q) {
            // OBJ counts from 1; with normals, vertex i has normal i.
            const uint64_t i = uint64_t(mesh.indices[3 * t + q]) + 1;
            w.Char(' ');
            w.Number(i);
            if (normals) {
                // The empty field between the slashes is the texture coordinate, which is not
                // written: index 0 becomes 1//1.
                w.Text("//");
                w.Number(i);
            }
        }
        w.Char('\n');
    }
    return w.Flush();
}

}  // namespace

void stl_header(char to[kStlHeaderBytes], const std::string &comment, uint32_t faces) {
    // A binary STL header that began with "solid" would read as a text STL.
    const std::string line = OneLine(comment);
    const std::string text = line.rfind("solid", 0) == 0 ? "binary STL: " + line : line;
    std::memset(to, 0, kStlHeaderBytes);
    // Text beyond 80 bytes is cut, and shorter text keeps the zeros set above, so the face count
    // sits at byte 80 whatever the comment's length.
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
    VOXSURF_CHECK(!"a format of the table");
    return kMeshFormats[0];
}

bool mesh_format_of(const std::string &path, mesh_format *format) {
    const size_t dot = path.rfind('.');
    // A dot with a slash after it belongs to a folder: out.d/mesh has no extension. In a.b.STL the
    // last dot counts, giving .stl once lowered. *format is left alone when the result is false.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
        // With three formats, i = 1 adds a comma and i = 2, the last, adds the word "or".
        if (i > 0) text += i + 1 == n ? " or " : ", ";
        text += kMeshFormats[i].extension;
        if (described) text += std::string(" (") + kMeshFormats[i].description + ")";
    }
    return text;
}

bool write_mesh(std::FILE *f, mesh_format format, const surface_mesh &mesh,
                const std::vector<float> *normals, const std::string &comment, int threads) {
    VOXSURF_CHECK(f != nullptr);
    // The writers index these arrays by threes without further checks, so the sizes are settled
    // here, before anything is written.
    VOXSURF_CHECK(mesh.positions.size() % 3 == 0 && mesh.indices.size() % 3 == 0);
    VOXSURF_CHECK(normals == nullptr || normals->size() == mesh.positions.size());
    switch (format) {
        case mesh_format::stl:
            return WriteStl(f, mesh, comment, threads);
        case mesh_format::ply:
            return WritePly(f, mesh, normals, comment, threads);
        case mesh_format::obj: {
            Writer w(f);
            return WriteObj(w, mesh, normals, comment);
        }
    }
    return false;
}
