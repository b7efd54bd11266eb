#include "mesh_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Collects output and hands it to the stream in large pieces.
class Writer {
  public:
    explicit Writer(std::FILE *f) : f_(f) { buffer_.reserve(kPiece + 256); }
    ~Writer() { Flush(); }

    void Bytes(const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        buffer_.insert(buffer_.end(), p, p + n);
        if (buffer_.size() >= kPiece) Flush();
    }
    void Text(const std::string &s) { Bytes(s.data(), s.size()); }
    // Little-endian, whatever the host.
    void U32(uint32_t v) {
        const unsigned char b[4] = {
            static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        Bytes(b, 4);
    }
    void F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
    // The shortest text that reads back as the same float.
    void Number(float f) {
        char text[32];
        const auto r = std::to_chars(text, text + sizeof text, f);
        Bytes(text, static_cast<size_t>(r.ptr - text));
    }
    void Number(uint64_t n) {
        char text[24];
        const auto r = std::to_chars(text, text + sizeof text, n);
        Bytes(text, static_cast<size_t>(r.ptr - text));
    }
    void Char(char c) { Bytes(&c, 1); }

    bool Flush() {
        if (!buffer_.empty() && ok_)
            ok_ = std::fwrite(buffer_.data(), 1, buffer_.size(), f_) == buffer_.size();
        buffer_.clear();
        return ok_;
    }

  private:
    static constexpr size_t kPiece = size_t(1) << 20;
    std::FILE *f_;
    std::vector<char> buffer_;
    bool ok_ = true;
};

std::string OneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

bool WriteStl(Writer &w, const surface_mesh &mesh, const std::string &comment) {
    // 80 bytes that must not begin with "solid", or readers take the file for text.
    char header[80] = {};
    const std::string text = "binary STL: " + OneLine(comment);
    std::memcpy(header, text.data(), std::min<size_t>(text.size(), sizeof header));
    w.Bytes(header, sizeof header);
    w.U32(static_cast<uint32_t>(mesh.triangle_count()));
    const float *p = mesh.positions.data();
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        const uint32_t *v = &mesh.indices[3 * t];
        double e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = double(p[3 * v[1] + a]) - p[3 * v[0] + a];
            e2[a] = double(p[3 * v[2] + a]) - p[3 * v[0] + a];
        }
        double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                       e1[0] * e2[1] - e1[1] * e2[0]};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double &c : n) w.F32(length > 0 ? static_cast<float>(c / length) : 0.0f);
        for (int q = 0; q < 3; ++q) {
            for (int a = 0; a < 3; ++a) w.F32(p[3 * v[q] + a]);
        }
        const unsigned char attributes[2] = {0, 0};
        w.Bytes(attributes, 2);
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
    for (size_t v = 0; v < mesh.vertex_count(); ++v) {
        for (int a = 0; a < 3; ++a) w.F32(mesh.positions[3 * v + a]);
        if (normals) {
            for (int a = 0; a < 3; ++a) w.F32((*normals)[3 * v + a]);
        }
    }
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        const unsigned char three = 3;
        w.Bytes(&three, 1);
        for (int q = 0; q < 3; ++q) w.U32(mesh.indices[3 * t + q]);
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
    return false;
}
