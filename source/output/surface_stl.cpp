#include "output/surface_stl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <vector>

#include "output/output_file.h"
#include "output/placed_output.h"
#include "output/stl_bytes.h"
#include "surface/cube_cells.h"
#include "surface/surface_mesh.h"
#include "util/check.h"
#include "util/dvec3.h"

namespace {

// Where half-grid coordinate `half` lies in the file: where extract_surface_mesh
// and transform_positions put it, to the bit.
inline float Position(uint32_t half, double scale, double offset) {
    return static_cast<float>(static_cast<double>(0.5f * static_cast<float>(half)) * scale +
                              offset);
}

// Adds the box from `lo` to `hi` to `box` (`any`: whether it holds one yet).
void Join(const float lo[3], const float hi[3], bounds *box, bool *any) {
    for (int a = 0; a < 3; ++a) {
        box->lo[a] = *any ? std::min(box->lo[a], lo[a]) : lo[a];
        box->hi[a] = *any ? std::max(box->hi[a], hi[a]) : hi[a];
    }
    *any = true;
}

// The viewer's surface: points on the half grid, scaled and moved per axis,
// and each pattern's normals worked out once.
class MidpointFaces {
  public:
    MidpointFaces(const stl_surface_options &o, const float (*normal)[12][3])
        : o_(&o), normal_(normal) {}

    void Column(uint32_t cx, uint32_t cy) {
        cx_ = cx;
        cy_ = cy;
        for (uint32_t h = 0; h < 3; ++h) {
            px_[h] = Position(cx + h, o_->scale[0], o_->offset[0]);
            py_[h] = Position(cy + h, o_->scale[1], o_->offset[1]);
        }
    }
    // The faces of the column's cell at cz with pattern `code`, at `to`.
    void Cell(const oriented_cell &m, int code, uint32_t cz, char *to) {
        float pz[3], point[19][3];
        for (uint32_t h = 0; h < 3; ++h) pz[h] = Position(cz + h, o_->scale[2], o_->offset[2]);
        for (int q = 0; q < m.points; ++q) {
            point[q][0] = px_[m.half[q][0]];
            point[q][1] = py_[m.half[q][1]];
            point[q][2] = pz[m.half[q][2]];
        }
        for (int t = 0; t < m.count; ++t, to += kStlFaceBytes) {
            const float *corner[3] = {point[m.corner[t][0]], point[m.corner[t][1]],
                                      point[m.corner[t][2]]};
            put_stl_face(to, normal_[code][t], corner);
        }
        const uint32_t corner0[3] = {cx_, cy_, cz};
        for (int a = 0; a < 3; ++a) {
            lo_[a] = std::min(lo_[a], corner0[a] + m.lo[a]);
            hi_[a] = std::max(hi_[a], corner0[a] + m.hi[a]);
        }
    }
    // Adds the box of the points formatted to `box`.
    void JoinBox(bounds *box, bool *any) const {
        if (lo_[0] > hi_[0]) return;
        // Positions move monotonically with the coordinate along each axis,
        // so the box's corners are those of the extreme coordinates.
        float lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            const float at_lo = Position(lo_[a], o_->scale[a], o_->offset[a]);
            const float at_hi = Position(hi_[a], o_->scale[a], o_->offset[a]);
            lo[a] = std::min(at_lo, at_hi);
            hi[a] = std::max(at_lo, at_hi);
        }
        Join(lo, hi, box, any);
    }

  private:
    const stl_surface_options *o_;
    const float (*normal_)[12][3];
    uint32_t cx_ = 0, cy_ = 0;
    float px_[3] = {}, py_[3] = {};
    // The least and greatest half-grid coordinates of the points.
    uint32_t lo_[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, hi_[3] = {0, 0, 0};
};

// Marching cubes' surface: each point interpolated on its edge, then placed,
// and each normal taken from the face's placed corners, as the mesh's are.
class CubeFaces {
  public:
    CubeFaces(const walk_samples &samples, int dim_x, int dim_y, const double (*matrix)[4])
        : samples_(samples),
          dim_x_(dim_x),
          dim_y_(dim_y),
          matrix_(matrix),
          second_(mirrors(matrix) ? 2 : 1) {}

    void Column(uint32_t cx, uint32_t cy) {
        cx_ = cx;
        cy_ = cy;
    }
    void Cell(const oriented_cell &m, int, uint32_t cz, char *to) {
        float point[19][3];
        for (int q = 0; q < m.points; ++q) {
            const uint32_t half[3] = {cx_ + m.half[q][0], cy_ + m.half[q][1], cz + m.half[q][2]};
            float at[3];
            cube_vertex_position(samples_, dim_x_, dim_y_, half, at);
            place_point(matrix_, at, point[q]);
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], point[q][a]);
                hi_[a] = std::max(hi_[a], point[q][a]);
            }
        }
        // A mirroring placement reverses the winding, as place_positions does.
        for (int t = 0; t < m.count; ++t, to += kStlFaceBytes) {
            const float *corner[3] = {point[m.corner[t][0]], point[m.corner[t][second_]],
                                      point[m.corner[t][3 - second_]]};
            float normal[3];
            stl_face_normal(corner, normal);
            put_stl_face(to, normal, corner);
        }
    }
    void JoinBox(bounds *box, bool *any) const {
        if (lo_[0] <= hi_[0]) Join(lo_, hi_, box, any);
    }

  private:
    walk_samples samples_;
    int dim_x_, dim_y_;
    const double (*matrix_)[4];
    int second_;  // the corner that comes second in a face
    uint32_t cx_ = 0, cy_ = 0;
    float lo_[3] = {INFINITY, INFINITY, INFINITY}, hi_[3] = {-INFINITY, -INFINITY, -INFINITY};
};

// One slab's faces, formatted and written at the slab's place in the file.
template <class Faces>
class StlSlab : public crossed_cell_sink {
  public:
    StlSlab(placed_output *out, uint64_t at, const Faces &faces, const oriented_cell *cells,
            const int last_cell[3])
        : out_(out),
          run_(out, at),
          faces_(faces),
          cells_(cells),
          last_cell_{last_cell[0], last_cell[1], last_cell[2]} {}

    bool column(int x, int y, const crossed_cell *cells, int count) override {
        if (out_->error() != 0) return false;
        faces_.Column(2 * static_cast<uint32_t>(x), 2 * static_cast<uint32_t>(y));
        const int border = cell_border(x, last_cell_[0], 0) | cell_border(y, last_cell_[1], 1);
        const int first = (x == 0) | (y == 0) << 1;
        for (int c = 0; c < count; ++c) {
            const int code = crossed_cell_code(cells[c]), z = crossed_cell_z(cells[c]);
            const oriented_cell &m = cells_[code];
            char *to = run_.room(kStlFaceBytes * static_cast<size_t>(m.count));
            if (!to) return false;
            faces_.Cell(m, code, 2 * static_cast<uint32_t>(z), to);
            vertices += m.owned[first | (z == 0) << 2];
            open_edges += open_edges_at(m, border | cell_border(z, last_cell_[2], 2));
        }
        return true;
    }

    void finish() override { run_.end(); }

    const Faces &faces() const { return faces_; }
    uint64_t vertices = 0, open_edges = 0;

  private:
    placed_output *out_;
    placed_run run_;
    Faces faces_;
    const oriented_cell *cells_;
    int last_cell_[3];
};

// The surface of `cells` (with `counts` triangles per pattern, null for the
// viewer's), each slab's faces made by a copy of `faces`.
template <class Faces>
bool WriteSurface(std::FILE *f, const walk_samples &samples, int dim_x, int dim_y, int dim_z,
                  const oriented_cell *cells, const int *counts, const Faces &faces,
                  const stl_surface_options &options, stl_surface_result *result) {
    *result = stl_surface_result{};
    if (std::fflush(f) != 0) return false;
    const off_t base = ftello(f);
    if (base < 0) return false;

    // The faces are counted first: the header holds their number, and each
    // slab then knows where its faces go.
    std::unique_ptr<placed_output> out;
    int failed = 0;
    walk_options walking{options.threads, true, [&](long long triangles) {
                             result->triangles = triangles;
                             if (triangles == 0 || triangles > 0xFFFFFFFFll) return;
                             const uint64_t bytes = kStlHeaderBytes + kStlFaceBytes * triangles;
                             if (!reserve_file(f, bytes)) {
                                 failed = errno;
                                 return;
                             }
                             char header[kStlHeaderBytes];
                             stl_header(header, options.comment, static_cast<uint32_t>(triangles));
                             out = std::make_unique<placed_output>(fileno(f), bytes);
                             out->write(header, kStlHeaderBytes, static_cast<uint64_t>(base));
                         }};
    walking.cell_triangles = counts;
    const int last_cell[3] = {dim_x - 2, dim_y - 2, dim_z - 2};
    std::vector<std::unique_ptr<StlSlab<Faces>>> slabs(
        isosurface_walk::most_slabs(options.threads));
    isosurface_walk walk;
    walk.run(samples, dim_x, dim_y, dim_z, walking,
             [&](const surface_slab &slab, int index) -> crossed_cell_sink * {
                 if (!out) return nullptr;
                 const uint64_t at = static_cast<uint64_t>(base) + kStlHeaderBytes +
                                     kStlFaceBytes * static_cast<uint64_t>(slab.first_triangle);
                 slabs[index] =
                     std::make_unique<StlSlab<Faces>>(out.get(), at, faces, cells, last_cell);
                 return slabs[index].get();
             });
    if (out && !out->finish()) failed = errno;
    if (failed != 0) {
        errno = failed;
        return false;
    }
    result->above = walk.above();
    if (!out) return true;

    bool any = false;
    for (const auto &slab : slabs) {
        if (!slab) continue;
        result->vertices += slab->vertices;
        result->open_edges += slab->open_edges;
        slab->faces().JoinBox(&result->box, &any);
    }
    result->bytes = static_cast<long long>(kStlHeaderBytes + kStlFaceBytes * result->triangles);
    return fseeko(f, base + static_cast<off_t>(result->bytes), SEEK_SET) == 0;
}

}  // namespace

bool write_surface_stl(std::FILE *f, const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                       const stl_surface_options &options, stl_surface_result *result) {
    VOXSURF_CHECK(f != nullptr && result != nullptr);
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    for (double s : options.scale) VOXSURF_CHECK(s != 0 && std::isfinite(s));
    VOXSURF_CHECK(options.scale[0] * options.scale[1] * options.scale[2] > 0);
    // Each face's normal, from its corners' offsets scaled as the file has them.
    auto normal = std::make_unique<float[][12][3]>(256);
    const oriented_cell *cells = oriented_cells();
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
    return WriteSurface(f, walk_samples{voxels, sample_kind::u8, double(options.iso)}, dim_x, dim_y,
                        dim_z, cells, nullptr, MidpointFaces(options, normal.get()), options,
                        result);
}

bool write_cube_surface_stl(std::FILE *f, const walk_samples &samples, int dim_x, int dim_y,
                            int dim_z, const double matrix[3][4],
                            const stl_surface_options &options, stl_surface_result *result) {
    VOXSURF_CHECK(f != nullptr && result != nullptr);
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) VOXSURF_CHECK(std::isfinite(matrix[r][c]));
    }
    return WriteSurface(f, samples, dim_x, dim_y, dim_z, cube_cells(), cube_cell_triangles(),
                        CubeFaces(samples, dim_x, dim_y, matrix), options, result);
}
