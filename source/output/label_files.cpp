/*
 * Turns label surfaces that share one point list into PLY, OBJ and MTL. The PLY writer works out
 * its byte offsets first and uses fixed-size records, so threads can fill them separately; the
 * lines of OBJ and MTL vary in length and go through a sequential output_run. The OBJ and its MTL
 * must be written from the same parts, since a reader joins the two by the material names that
 * unique_identifiers derives from them.
 */
#include "output/label_files.h"

#include <cctype>
#include <cstring>
#include <set>

#include "output/mesh_files.h"
#include "output/records.h"
#include "output/stl_bytes.h"

// Bytes from 0x80 up are kept, so UTF-8 letters come through whole. "left lung (2)" gives
// "left_lung_2_": the second space and the bracket share one underscore.
std::string identifier(const std::string &name) {
    std::string out;
    bool run = false;
    for (const char c : name) {
        // isalnum is undefined for negative values, which a plain char can hold.
        const unsigned char u = static_cast<unsigned char>(c);
        const bool kept = std::isalnum(u) || c == '-' || c == '_' || c == '.' || u >= 0x80;
        if (kept) {
            out += c;
            run = false;
        } else if (!run) {
            out += '_';
            run = true;
        }
    }
    return out.empty() ? "_" : out;
}

// names[l] belongs to parts[l]. The first part with a name keeps it; a second "bone" with label 7
// becomes "bone_7".
std::vector<std::string> unique_identifiers(const label_meshes &meshes) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const label_part &p : meshes.parts) {
        std::string name = identifier(p.name);
        if (!taken.insert(name).second) {
            name += "_" + std::to_string(p.label);
            taken.insert(name);
        }
        names.push_back(name);
    }
    return names;
}

bool write_label_ply(output_writer &out, const label_meshes &meshes, const std::string &comment,
                     int threads) {
    size_t faces = 0;
    for (const label_part &p : meshes.parts) faces += p.triangles;
    const std::string header =
        "ply\nformat binary_little_endian 1.0\ncomment " + one_line(comment) + "\nelement vertex " +
        std::to_string(meshes.points) +
        "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
        std::to_string(faces) +
        "\nproperty list uchar int vertex_indices\nproperty int label\nproperty uchar red\n"
        "property uchar green\nproperty uchar blue\nend_header\n";
    // Count byte, three indices, label and colour make 20 bytes, in the order the header declares
    // them: the label starts at byte 13, red is byte 17.
    constexpr size_t kFace = 1 + 12 + 4 + 3;
    const uint64_t faces_at = header.size() + 12 * uint64_t(meshes.points);
    if (!out.reserve(faces_at + kFace * uint64_t(faces)) ||
        !out.write(header.data(), header.size(), 0)) {
        return false;
    }
    bool ok =
        write_ply_vertices(out, header.size(), meshes.positions, meshes.points, nullptr, threads);
    uint64_t at = faces_at;
    for (const label_part &p : meshes.parts) {
        if (!ok) break;
        const int32_t label = static_cast<int32_t>(p.label);
        ok = write_records(out, at, p.triangles, kFace, threads, [&](size_t t, char *to) {
            to[0] = 3;
            for (int q = 0; q < 3; ++q) put_u32(to + 1 + 4 * q, p.indices[3 * t + size_t(q)]);
            // The cast keeps the bits of a negative label, so -1 reads back as -1 from the int
            // property.
            put_u32(to + 13, static_cast<uint32_t>(label));
            for (int c = 0; c < 3; ++c) to[17 + c] = static_cast<char>(p.rgb[size_t(c)]);
        });
        at += kFace * uint64_t(p.triangles);
    }
    return ok;
}

bool write_label_obj(output_writer &out, const label_meshes &meshes, const std::string &mtl_name,
                     const std::string &comment) {
    const std::vector<std::string> names = unique_identifiers(meshes);
    output_run w(&out, 0);
    // OBJ separates file names after mtllib by spaces, so the name goes through identifier() to
    // stay one word.
    w.text("# " + one_line(comment) + "\nmtllib " + identifier(mtl_name) + "\n");
    put_obj_triples(w, "v", meshes.positions, meshes.points);
    for (size_t l = 0; l < meshes.parts.size() && !w.failed(); ++l) {
        const label_part &p = meshes.parts[l];
        // The faces that follow index the one shared point list, so the numbering does not restart
        // with an object.
        w.text("o " + names[l] + "\nusemtl " + names[l] + "\n");
        put_obj_faces(w, p.indices, p.triangles, false);
    }
    return w.end();
}

bool write_label_mtl(output_writer &out, const label_meshes &meshes, const std::string &comment) {
    const std::vector<std::string> names = unique_identifiers(meshes);
    output_run w(&out, 0);
    w.text("# " + one_line(comment) + "\n");
    for (size_t l = 0; l < meshes.parts.size(); ++l) {
        const label_part &p = meshes.parts[l];
        w.text("newmtl " + names[l] + "\nKd");
        // Kd runs from 0 to 1, so a byte of 51 becomes 0.2.
        for (int c = 0; c < 3; ++c) {
            *w.room(1) = ' ';
            put_number(w, float(p.rgb[size_t(c)]) / 255.0f);
        }
        w.text("\nKa 0 0 0\nKs 0.1 0.1 0.1\nNs 20\nd 1\nillum 2\n");
    }
    return w.end();
}
