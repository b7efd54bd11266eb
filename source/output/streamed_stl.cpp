#include "output/streamed_stl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "output/stl_bytes.h"

namespace {

// Where face `triangle` goes.
uint64_t face_at(long long triangle) {
    return kStlHeaderBytes + kStlFaceBytes * static_cast<uint64_t>(triangle);
}

// One slab of the viewer's surface, its faces formatted in turn from their
// place in the file on, each with the normal it comes with.
class tetra_slab_stl : public tetra_face_sink {
  public:
    tetra_slab_stl(output_writer *out, uint64_t at,
                   std::function<void(const surface_measures &)> done)
        : run_(out, at), done_(std::move(done)) {}

    bool cell(const tetra_cell_faces &f) override {
        char *to = run_.room(kStlFaceBytes * static_cast<size_t>(f.count));
        for (int t = 0; t < f.count; ++t, to += kStlFaceBytes) {
            const float *corner[3] = {f.points[f.corner[t][0]], f.points[f.corner[t][1]],
                                      f.points[f.corner[t][2]]};
            put_stl_face(to, f.normals[t], corner);
            measures_.add(corner[0], corner[1], corner[2]);
        }
        return !run_.failed();
    }
    void end() override {
        run_.end();
        done_(measures_);
    }

  private:
    output_run run_;
    std::function<void(const surface_measures &)> done_;
    surface_measures measures_;
};

}  // namespace

streamed_stl::streamed_stl(output_writer &out, const std::string &comment, stl_share share)
    : out_(out), comment_(comment), share_(share) {}

void streamed_stl::start(long long triangles) {
    if (!out_.reserve(face_at(triangles))) {
        writing_ = false;
        return;
    }
    char header[kStlHeaderBytes];
    stl_header(header, comment_, static_cast<uint32_t>(triangles));
    writing_ = out_.write(header, kStlHeaderBytes, 0);
}

void streamed_stl::counted(long long triangles) {
    if (share_.total >= 0) {
        // The whole file's count is known: a share writes at its place, and
        // the first makes the file once.
        past_ = share_.total > 0xFFFFFFFFll;
        if (past_ || share_.total == 0 || started_) return;
        started_ = true;
        if (share_.first == 0) {
            start(share_.total);
        } else {
            writing_ = out_.error() == 0;
        }
        return;
    }
    // The header holds the count, and each slab then knows where its faces
    // go.  A walk in bands says it band after band, as it grows: the room
    // grows with it, and the header is written again with the last.  Past
    // what the format counts nothing more is written.
    past_ = past_ || triangles > 0xFFFFFFFFll;
    if (past_) writing_ = false;
    if (past_ || triangles == 0) return;
    start(triangles);
}

tetra_stream streamed_stl::tetra() {
    tetra_stream stream;
    stream.counted = [this](long long triangles) { counted(triangles); };
    stream.slab = [this](long long first_triangle) -> std::unique_ptr<tetra_face_sink> {
        if (!writing_) return nullptr;
        return std::make_unique<tetra_slab_stl>(
            &out_, face_at(first_triangle),
            [this, first_triangle](const surface_measures &m) { measured(first_triangle, m); });
    };
    return stream;
}

mesh_stream streamed_stl::cubes() {
    mesh_stream stream;
    stream.counted = [this](long long triangles) { counted(triangles); };
    stream.part = [this](const mesh_slab_part &part) {
        // Bands with no face come before the header may be written.
        if (part.triangles == 0) return true;
        if (!writing_) return false;
        const int second = part.reversed ? 2 : 1;
        const float *placed = part.positions;
        output_run run(&out_, face_at(share_.first + part.first_triangle));
        surface_measures m;
        for (size_t t = 0; t < part.triangles && !run.failed(); ++t) {
            const uint32_t *ix = part.indices + 3 * t;
            const float *corner[3] = {placed + 3 * size_t(ix[0]), placed + 3 * size_t(ix[second]),
                                      placed + 3 * size_t(ix[3 - second])};
            float normal[3];
            stl_face_normal(corner, normal);
            put_stl_face(run.room(kStlFaceBytes), normal, corner);
            m.add(corner[0], corner[1], corner[2]);
        }
        measured(share_.first + part.first_triangle, m);
        return run.end();
    };
    return stream;
}

void streamed_stl::measured(long long first_triangle, const surface_measures &m) {
    const std::lock_guard<std::mutex> lock(mutex_);
    slabs_[first_triangle].add(m);
}

surface_measures streamed_stl::measures() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    surface_measures all;
    for (const auto &slab : slabs_) all.add(slab.second);
    return all;
}

bool streamed_stl::finish() {
    if (out_.error() != 0) return out_.fail(out_.error());
    return true;
}
