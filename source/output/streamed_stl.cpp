#include "output/streamed_stl.h"

#include <cstdint>

#include "output/stl_bytes.h"

namespace {

// Where face `triangle` goes.
uint64_t face_at(long long triangle) {
    return kStlHeaderBytes + kStlFaceBytes * static_cast<uint64_t>(triangle);
}

}  // namespace

streamed_stl::streamed_stl(output_writer &out, const std::string &comment)
    : out_(out), comment_(comment) {}

void streamed_stl::counted(long long triangles) {
    // The header holds the count, and each slab then knows where its faces go.
    if (triangles == 0 || triangles > 0xFFFFFFFFll) return;
    if (!out_.reserve(face_at(triangles))) return;
    char header[kStlHeaderBytes];
    stl_header(header, comment_, static_cast<uint32_t>(triangles));
    writing_ = out_.write(header, kStlHeaderBytes, 0);
}

tetra_stream streamed_stl::tetra() {
    tetra_stream stream;
    stream.counted = [this](long long triangles) { counted(triangles); };
    stream.faces = [this](const tetra_faces &faces) {
        if (!writing_) return false;
        output_run run(&out_, face_at(faces.first_triangle));
        for (size_t t = 0; t < faces.count; ++t) {
            const float *c = faces.corners + 9 * t;
            const float *corner[3] = {c, c + 3, c + 6};
            char *to = run.room(kStlFaceBytes);
            if (!to) return false;
            put_stl_face(to, faces.normals + 3 * t, corner);
        }
        return run.end();
    };
    return stream;
}

mesh_stream streamed_stl::cubes() {
    mesh_stream stream;
    stream.counted = [this](long long triangles) { counted(triangles); };
    stream.part = [this](const mesh_slab_part &part) {
        if (!writing_) return false;
        const int second = part.reversed ? 2 : 1;
        const float *placed = part.positions;
        output_run run(&out_, face_at(part.first_triangle));
        for (size_t t = 0; t < part.triangles; ++t) {
            const uint32_t *ix = part.indices + 3 * t;
            const float *corner[3] = {placed + 3 * size_t(ix[0]), placed + 3 * size_t(ix[second]),
                                      placed + 3 * size_t(ix[3 - second])};
            float normal[3];
            stl_face_normal(corner, normal);
            char *to = run.room(kStlFaceBytes);
            if (!to) return false;
            put_stl_face(to, normal, corner);
        }
        return run.end();
    };
    return stream;
}

bool streamed_stl::finish() {
    if (out_.error() != 0) return out_.fail(out_.error());
    return true;
}
