#include "output/surface_stl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "output/output_file.h"
#include "output/stl_bytes.h"
#include "surface/surface_mesh.h"
#include "surface/tetra_cells.h"
#include "util/check.h"
#include "util/dvec3.h"

namespace {

// Where half-grid coordinate `half` lies in the file: where extract_surface_mesh
// and transform_positions put it, to the bit.
inline float position(uint32_t half, double scale, double offset) {
    return static_cast<float>(static_cast<double>(0.5f * static_cast<float>(half)) * scale +
                              offset);
}

// Adds `part` to `box` (`any`: whether it holds one yet).
void join(const bounds &part, bounds *box, bool *any) {
    for (int a = 0; a < 3; ++a) {
        box->lo[a] = *any ? std::min(box->lo[a], part.lo[a]) : part.lo[a];
        box->hi[a] = *any ? std::max(box->hi[a], part.hi[a]) : part.hi[a];
    }
    *any = true;
}

// One slab of the viewer's surface, formatted and written at the slab's place
// in the file: points on the half grid, scaled and moved per axis, and each
// pattern's normals worked out once.
class stl_slab : public crossed_cell_sink {
  public:
    stl_slab(output_writer *out, uint64_t at, const stl_surface_options &options,
             const float (*normal)[12][3], const int last_cell[3])
        : out_(out),
          run_(out, at),
          o_(options),
          normal_(normal),
          cells_(tetra_cells()),
          last_cell_{last_cell[0], last_cell[1], last_cell[2]} {}

    bool column(int x, int y, const crossed_cell *cells, int count) override {
        if (out_->error() != 0) return false;
        const uint32_t cx = 2 * static_cast<uint32_t>(x), cy = 2 * static_cast<uint32_t>(y);
        float px[3], py[3], pz[3];
        for (uint32_t h = 0; h < 3; ++h) {
            px[h] = position(cx + h, o_.scale[0], o_.offset[0]);
            py[h] = position(cy + h, o_.scale[1], o_.offset[1]);
        }
        const int border = cell_border(x, last_cell_[0], 0) | cell_border(y, last_cell_[1], 1);
        const int first = (x == 0) | (y == 0) << 1;
        for (int c = 0; c < count; ++c) {
            const int code = crossed_cell_code(cells[c]), z = crossed_cell_z(cells[c]);
            const oriented_cell &m = cells_[code];
            const uint32_t cz = 2 * static_cast<uint32_t>(z);
            for (uint32_t h = 0; h < 3; ++h) pz[h] = position(cz + h, o_.scale[2], o_.offset[2]);
            char *to = run_.room(kStlFaceBytes * static_cast<size_t>(m.count));
            if (!to) return false;
            float point[19][3];
            for (int q = 0; q < m.points; ++q) {
                point[q][0] = px[m.half[q][0]];
                point[q][1] = py[m.half[q][1]];
                point[q][2] = pz[m.half[q][2]];
            }
            for (int t = 0; t < m.count; ++t, to += kStlFaceBytes) {
                const float *corner[3] = {point[m.corner[t][0]], point[m.corner[t][1]],
                                          point[m.corner[t][2]]};
                put_stl_face(to, normal_[code][t], corner);
            }
            vertices += m.owned[first | (z == 0) << 2];
            open_edges += open_edges_at(m, border | cell_border(z, last_cell_[2], 2));
            const uint32_t corner0[3] = {cx, cy, cz};
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], corner0[a] + m.lo[a]);
                hi_[a] = std::max(hi_[a], corner0[a] + m.hi[a]);
            }
        }
        return true;
    }

    void finish() override { run_.end(); }

    // Adds the box of the points formatted to `box`.
    void join_box(bounds *box, bool *any) const {
        if (lo_[0] > hi_[0]) return;
        // Positions move monotonically with the coordinate along each axis,
        // so the box's corners are those of the extreme coordinates.
        bounds b;
        for (int a = 0; a < 3; ++a) {
            const float at_lo = position(lo_[a], o_.scale[a], o_.offset[a]);
            const float at_hi = position(hi_[a], o_.scale[a], o_.offset[a]);
            b.lo[a] = std::min(at_lo, at_hi);
            b.hi[a] = std::max(at_lo, at_hi);
        }
        join(b, box, any);
    }

    uint64_t vertices = 0, open_edges = 0;

  private:
    output_writer *out_;
    output_run run_;
    const stl_surface_options &o_;
    const float (*normal_)[12][3];
    const oriented_cell *cells_;
    int last_cell_[3];
    // The least and greatest half-grid coordinates of the slab's points.
    uint32_t lo_[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, hi_[3] = {0, 0, 0};
};

// The file's side of a walk: room and the header once the faces are
// counted, then each slab's faces at their place.
class stl_file {
  public:
    stl_file(output_writer &out, const stl_surface_options &options, stl_surface_result *result)
        : out_(out), options_(options), result_(result) {
        *result_ = stl_surface_result{};
    }

    // The walk's count: an empty surface, or one the format cannot count, is
    // only counted.
    void counted(long long triangles) {
        result_->triangles = triangles;
        if (triangles == 0 || triangles > 0xFFFFFFFFll) return;
        const uint64_t bytes = kStlHeaderBytes + kStlFaceBytes * static_cast<uint64_t>(triangles);
        if (!out_.reserve(bytes)) return;
        char header[kStlHeaderBytes];
        stl_header(header, options_.comment, static_cast<uint32_t>(triangles));
        writing_ = out_.write(header, kStlHeaderBytes, 0);
    }
    // Null when nothing is written.
    output_writer *out() const { return writing_ ? &out_ : nullptr; }
    // Where face `triangle` goes.
    static uint64_t at(long long triangle) {
        return kStlHeaderBytes + kStlFaceBytes * static_cast<uint64_t>(triangle);
    }
    // After the walk: whether the writes were made.
    bool finish() {
        if (out_.error() != 0) return out_.fail(out_.error());
        if (writing_) result_->bytes = static_cast<long long>(at(result_->triangles));
        return true;
    }

  private:
    output_writer &out_;
    const stl_surface_options &options_;
    stl_surface_result *result_;
    bool writing_ = false;
};

// The viewer's surface, with each pattern's normals.
bool write_midpoint_surface(output_writer &out, const unsigned char *voxels, int dim_x, int dim_y,
                            int dim_z, const float (*normal)[12][3],
                            const stl_surface_options &options, stl_surface_result *result) {
    stl_file file(out, options, result);
    // The faces are counted first: the header holds their number, and each
    // slab then knows where its faces go.
    const walk_options walking{options.threads, true,
                               [&](long long triangles) { file.counted(triangles); }};
    const int last_cell[3] = {dim_x - 2, dim_y - 2, dim_z - 2};
    std::vector<std::unique_ptr<stl_slab>> slabs(isosurface_walk::most_slabs(options.threads));
    isosurface_walk walk;
    walk.run(voxels, dim_x, dim_y, dim_z, options.iso, walking,
             [&](const surface_slab &slab, int index) -> crossed_cell_sink * {
                 if (!file.out()) return nullptr;
                 slabs[index] = std::make_unique<stl_slab>(file.out(), file.at(slab.first_triangle),
                                                           options, normal, last_cell);
                 return slabs[index].get();
             });
    if (!file.finish()) return false;
    bool any = false;
    for (const auto &slab : slabs) {
        if (!slab) continue;
        result->vertices += slab->vertices;
        result->open_edges += slab->open_edges;
        slab->join_box(&result->box, &any);
    }
    return true;
}

}  // namespace

bool write_surface_stl(output_writer &out, const unsigned char *voxels, int dim_x, int dim_y,
                       int dim_z, const stl_surface_options &options, stl_surface_result *result) {
    VOXSURF_CHECK(result != nullptr);
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    for (double s : options.scale) VOXSURF_CHECK(s != 0 && std::isfinite(s));
    VOXSURF_CHECK(options.scale[0] * options.scale[1] * options.scale[2] > 0);
    // Each face's normal, from its corners' offsets scaled as the file has them.
    auto normal = std::make_unique<float[][12][3]>(256);
    const oriented_cell *cells = tetra_cells();
    for (int code = 0; code < 256; ++code) {
        const oriented_cell &m = cells[code];
        for (int t = 0; t < m.count; ++t) {
            const unsigned char *h[3] = {m.half[m.corner[t][0]], m.half[m.corner[t][1]],
                                         m.half[m.corner[t][2]]};
            dvec3 e1, e2;
            for (int a = 0; a < 3; ++a) {
                e1[a] = (double(h[1][a]) - h[0][a]) * 0.5 * options.scale[a];
                e2[a] = (double(h[2][a]) - h[0][a]) * 0.5 * options.scale[a];
            }
            const dvec3 n = cross(e1, e2);
            const double l = length(n);
            for (int a = 0; a < 3; ++a) normal[code][t][a] = static_cast<float>(n[a] / l);
        }
    }
    return write_midpoint_surface(out, voxels, dim_x, dim_y, dim_z, normal.get(), options, result);
}

bool write_cube_surface_stl(output_writer &out, const walk_samples &samples, int dim_x, int dim_y,
                            int dim_z, const double matrix[3][4],
                            const stl_surface_options &options, stl_surface_result *result) {
    VOXSURF_CHECK(result != nullptr);
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) VOXSURF_CHECK(std::isfinite(matrix[r][c]));
    }
    stl_file file(out, options, result);
    // A mirroring placement reverses the winding, as place_positions does.
    const int second = mirrors(matrix) ? 2 : 1;
    std::mutex joining;
    bool any = false;
    bounds box;
    mesh_stream stream;
    stream.counted = [&](long long triangles) { file.counted(triangles); };
    // Each slab's vertices placed once, in place, then its faces from them, as
    // write_mesh writes the placed mesh's.
    stream.part = [&](const mesh_slab_part &part) {
        if (!file.out()) return false;
        float *placed = part.positions;
        place_points(matrix, placed, part.vertices);
        output_run run(file.out(), file.at(part.first_triangle));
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
        if (part.vertices > 0) {
            const bounds mine = bounding_box(placed, part.vertices);
            std::lock_guard<std::mutex> lock(joining);
            join(mine, &box, &any);
        }
        return run.end();
    };
    mesh_extraction extraction;
    extraction.threads = options.threads;
    const mesh_stream_counts counts =
        stream_cube_mesh(samples, dim_x, dim_y, dim_z, extraction, stream);
    if (!file.finish()) return false;
    result->above = counts.above;
    if (!file.out()) return true;
    result->vertices = counts.vertices;
    result->open_edges = counts.open_edges;
    result->box = box;
    return true;
}
