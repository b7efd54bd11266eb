/*
 * Writes an indexed triangle mesh to a stdio stream as binary STL, binary PLY or text OBJ.
 * write_mesh makes one Writer and hands it to the routine for the format, which fills the Writer's
 * buffer record by record and returns the result of a last Flush. A failed write is remembered in
 * the Writer, so the loops need no checks of their own. The stream stays open and belongs to the
 * caller.
 */
#include "mesh_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Collects output and hands it to the stream in large pieces.
class Writer {
  public:
    explicit Writer(std::FILE *f) : f_(f), buffer_(new char[kPiece]) {}
    // Does nothing after an explicit Flush. The result is lost here, so a routine that must report
    // failure calls Flush itself.
    ~Writer() { Flush(); }

    // Room for n more bytes, written at the returned place; n at most kRoom.
    char *Room(size_t n) {
        // The bytes count as used before the caller fills them, so they must be filled before the
        // next Room, which may flush them. After a flush n fits because kRoom is smaller than
        // kPiece.
        if (used_ + n > kPiece) Flush();
        char *at = buffer_.get() + used_;
        used_ += n;
        return at;
    }
    void Bytes(const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        while (n > 0) {
            // Cut to what Room allows: 10000 bytes go as 4096, 4096 and 1808.
            const size_t piece = std::min(n, kRoom);
            std::memcpy(Room(piece), p, piece);
            p += piece;
            n -= piece;
        }
    }
    void Text(const std::string &s) { Bytes(s.data(), s.size()); }
    // Little-endian, whatever the host.
    static void U32(char *to, uint32_t v) {
        // Shifts work on the value, not on memory, so 0x01020304 becomes 04 03 02 01 on any host.
        // The memcpy allows an unaligned `to`, as in PLY faces, where the indices start at byte 1.
        const unsigned char b[4] = {
            static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::memcpy(to, b, 4);
    }
    static void F32(char *to, float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(to, v);
    }
    // The shortest text that reads back as the same float, or a whole number.
    template <class T>
    void Number(T x) {
        // Reserves 32 bytes, then gives back those not used: "0.5" takes 3 and returns 29. The
        // longest uint64_t has 20 digits. to_chars ignores the locale, so the decimal mark is
        // always a point.
        char *at = Room(32);
        used_ -= 32 - static_cast<size_t>(std::to_chars(at, at + 32, x).ptr - at);
    }
    void Char(char c) { *Room(1) = c; }

    bool Flush() {
        // After a failure nothing more is written, so no later fwrite can replace its errno. used_
        // is reset all the same, which lets Room go on handing out space. Success means the stream
        // took the bytes, not that they are on disk.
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

// A line break inside the comment would end the header line early, and the rest would be read as a
// header entry or as data.
std::string OneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

bool WriteStl(Writer &w, const surface_mesh &mesh, const std::string &comment) {
    // 80 bytes that must not begin with "solid", or readers take the file for text.
    char header[80] = {};
    const std::string text = "binary STL: " + OneLine(comment);
    // The prefix takes 12 of the 80 bytes, leaving 68 for the comment; a longer one is cut and a
    // shorter one is padded with zeros.
    std::memcpy(header, text.data(), std::min<size_t>(text.size(), sizeof header));
    w.Bytes(header, sizeof header);
    Writer::U32(w.Room(4), static_cast<uint32_t>(mesh.triangle_count()));
    const float *p = mesh.positions.data();
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        const uint32_t *v = &mesh.indices[3 * t];
        double e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            // Widened before subtracting, so the edge is not rounded to float when the corners lie
            // close together.
            e1[a] = double(p[3 * v[1] + a]) - p[3 * v[0] + a];
            e2[a] = double(p[3 * v[2] + a]) - p[3 * v[0] + a];
        }
        // Cross product of the edges, so corner order sets the side it points to: (0,0,0),
        // (1,0,0), (0,1,0) gives (0,0,1).
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Normal, three corners, two bytes of attributes: 50 bytes.
        char *at = w.Room(50);
        // A triangle without area has length 0; it gets a zero normal instead of the NaN of 0/0.
        for (int a = 0; a < 3; ++a)
            Writer::F32(at + 4 * a, length > 0 ? static_cast<float>(n[a] / length) : 0.0f);
        // Corners start at bytes 12, 24 and 36 and end at 48, where the attributes begin.
        for (int q = 0; q < 3; ++q) {
            for (int a = 0; a < 3; ++a) Writer::F32(at + 12 + 12 * q + 4 * a, p[3 * v[q] + a]);
        }
        at[48] = at[49] = 0;
    }
    return w.Flush();
}

bool WritePly(Writer &w, const surface_mesh &mesh, const std::vector<float> *normals,
              const std::string &comment) {
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment " + OneLine(comment) +
                         "\nelement vertex " + std::to_string(mesh.vertex_count()) +
                         "\nproperty float x\nproperty float y\nproperty float z\n";
    if (normals) header += "property float nx\nproperty float ny\nproperty float nz\n";
    header += "element face " + std::to_string(mesh.triangle_count()) +
              "\nproperty list uchar uint vertex_indices\nend_header\n";
    w.Text(header);
    // Three or six 4-byte floats; this must match the properties declared in the header, since
    // readers find each vertex by that size.
    const size_t width = normals ? 24 : 12;
    for (size_t v = 0; v < mesh.vertex_count(); ++v) {
        char *at = w.Room(width);
        for (int a = 0; a < 3; ++a) Writer::F32(at + 4 * a, mesh.positions[3 * v + a]);
        if (normals) {
            for (int a = 0; a < 3; ++a) Writer::F32(at + 12 + 4 * a, (*normals)[3 * v + a]);
        }
    }
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        // One count byte, the uchar of the header's list, and three 4-byte indices.
        char *at = w.Room(13);
        at[0] = 3;
        for (int q = 0; q < 3; ++q) Writer::U32(at + 1 + 4 * q, mesh.indices[3 * t + q]);
    }
    return w.Flush();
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
    // Vertices go out in index order, since a face refers to them by position in the file.
    for (size_t v = 0; v < mesh.vertex_count(); ++v) triple("v", &mesh.positions[3 * v]);
    if (normals) {
        for (size_t v = 0; v < mesh.vertex_count(); ++v) triple("vn", &(*normals)[3 * v]);
    }
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        w.Char('f');
        // The index is widened before 1 is added, so the largest uint32_t does not wrap to 0.
        for (int q = 0; q < 3; ++q) {
            // OBJ counts from 1; with normals, vertex i has normal i.
            const uint64_t i = uint64_t(mesh.indices[3 * t + q]) + 1;
            w.Char(' ');
            w.Number(i);
            // The field between the slashes, for texture coordinates, is left empty: index 0 is
            // written as 1//1.
            if (normals) {
                w.Text("//");
                w.Number(i);
            }
        }
        w.Char('\n');
    }
    return w.Flush();
}

}  // namespace

bool mesh_format_of(const std::string &path, mesh_format *format) {
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "out.d/mesh" has no extension, while
    // "out.d/mesh.STL" is STL.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "stl")
        *format = mesh_format::stl;
    else if (ext == "ply")
        *format = mesh_format::ply;
    else if (ext == "obj")
        *format = mesh_format::obj;
    else
        return false;
    return true;
}

bool write_mesh(std::FILE *f, mesh_format format, const surface_mesh &mesh,
                const std::vector<float> *normals, const std::string &comment) {
    Writer w(f);
    switch (format) {
        case mesh_format::stl:
            return WriteStl(w, mesh, comment);
        case mesh_format::ply:
            return WritePly(w, mesh, normals, comment);
        case mesh_format::obj:
            return WriteObj(w, mesh, normals, comment);
    }
    // Reached when format holds none of the enumerators; nothing has been written then.
    return false;
}
