#include "output/surface_stl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "output/output_file.h"
#include "output/stl_bytes.h"
#include "surface/isosurface_walk.h"
#include "surface/surface_mesh.h"
#include "util/check.h"
#include "util/dvec3.h"

namespace {

constexpr size_t kPieceBytes = size_t(1) << 20;  // what a slab formats before writing it

// What the slabs share: the file, each pattern's normals, the first error.
struct Output {
    int fd = -1;
    off_t base = 0;  // where the header goes
    const stl_surface_options *options = nullptr;
    float normal[256][12][3];
    std::mutex writing;  // one writer at a time: the file system takes one anyway
    std::atomic<int> error{0};

    bool Write(const char *data, size_t n, off_t at) {
        std::lock_guard<std::mutex> lock(writing);
        if (error != 0) return false;
        while (n > 0) {
            const ssize_t done = ::pwrite(fd, data, n, at);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                error = done < 0 ? errno : ENOSPC;
                return false;
            }
            data += done;
            n -= static_cast<size_t>(done);
            at += done;
        }
        return true;
    }
};

// Where half-grid coordinate `half` lies in the file: where extract_surface_mesh
// and transform_positions put it, to the bit.
inline float Position(uint32_t half, double scale, double offset) {
    return static_cast<float>(static_cast<double>(0.5f * static_cast<float>(half)) * scale +
                              offset);
}

// One slab's faces, formatted in pieces and written at the slab's place.
class StlSlab : public crossed_cell_sink {
  public:
    StlSlab(Output *out, const surface_slab &slab, const int last_cell[3])
        : out_(out),
          cells_(oriented_cells()),
          at_(out->base +
              static_cast<off_t>(kStlHeaderBytes + kStlFaceBytes * slab.first_triangle)),
          last_cell_{last_cell[0], last_cell[1], last_cell[2]} {
        // The walking thread's; its slabs are walked one after the other.
        static thread_local std::unique_ptr<char[]> piece;
        if (!piece) piece.reset(new char[kPieceBytes]);
        piece_ = piece.get();
    }

    bool column(int x, int y, const crossed_cell *cells, int count) override {
        if (out_->error.load(std::memory_order_relaxed) != 0) return false;
        const stl_surface_options &o = *out_->options;
        const uint32_t cx = 2 * static_cast<uint32_t>(x), cy = 2 * static_cast<uint32_t>(y);
        float px[3], py[3], pz[3];
        for (uint32_t h = 0; h < 3; ++h) {
            px[h] = Position(cx + h, o.scale[0], o.offset[0]);
            py[h] = Position(cy + h, o.scale[1], o.offset[1]);
        }
        const int border = cell_border(x, last_cell_[0], 0) | cell_border(y, last_cell_[1], 1);
        const int first = (x == 0) | (y == 0) << 1;
        for (int c = 0; c < count; ++c) {
            const int code = crossed_cell_code(cells[c]), z = crossed_cell_z(cells[c]);
            const oriented_cell &m = cells_[code];
            const uint32_t cz = 2 * static_cast<uint32_t>(z);
            for (uint32_t h = 0; h < 3; ++h) pz[h] = Position(cz + h, o.scale[2], o.offset[2]);
            if (used_ + kStlFaceBytes * m.count > kPieceBytes && !Flush()) return false;
            float point[19][3];
            for (int q = 0; q < m.points; ++q) {
                point[q][0] = px[m.half[q][0]];
                point[q][1] = py[m.half[q][1]];
                point[q][2] = pz[m.half[q][2]];
            }
            for (int t = 0; t < m.count; ++t) {
                const float *corner[3] = {point[m.corner[t][0]], point[m.corner[t][1]],
                                          point[m.corner[t][2]]};
                put_stl_face(piece_ + used_, out_->normal[code][t], corner);
                used_ += kStlFaceBytes;
            }
            vertices += m.owned[first | (z == 0) << 2];
            open_edges += open_edges_at(m, border | cell_border(z, last_cell_[2], 2));
            const uint32_t corner0[3] = {cx, cy, cz};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], corner0[a] + m.lo[a]);
                hi[a] = std::max(hi[a], corner0[a] + m.hi[a]);
            }
        }
        return true;
    }

    void finish() override { Flush(); }

    uint64_t vertices = 0, open_edges = 0;
    // The least and greatest half-grid coordinates of the slab's points.
    uint32_t lo[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, hi[3] = {0, 0, 0};

  private:
    bool Flush() {
        const bool ok = used_ == 0 || out_->Write(piece_, used_, at_);
        at_ += static_cast<off_t>(used_);
        used_ = 0;
        return ok;
    }

    Output *out_;
    const oriented_cell *cells_;
    off_t at_;  // where the piece goes in the file
    char *piece_;
    size_t used_ = 0;
    int last_cell_[3];
};

}  // namespace

bool write_surface_stl(std::FILE *f, const unsigned char *voxels, int dim_x, int dim_y, int dim_z,
                       const stl_surface_options &options, stl_surface_result *result) {
    VOXSURF_CHECK(f != nullptr && result != nullptr);
    VOXSURF_CHECK(dim_x >= 0 && dim_y >= 0 && dim_z >= 0);
    VOXSURF_CHECK(options.threads >= 1);
    for (double s : options.scale) VOXSURF_CHECK(s != 0 && std::isfinite(s));
    VOXSURF_CHECK(options.scale[0] * options.scale[1] * options.scale[2] > 0);
    *result = stl_surface_result{};
    if (std::fflush(f) != 0) return false;
    auto out = std::make_unique<Output>();
    out->fd = fileno(f);
    out->base = ftello(f);
    if (out->base < 0) return false;
    out->options = &options;
    // Each face's normal, from its corners' offsets scaled as the file has them.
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
            for (int a = 0; a < 3; ++a) out->normal[code][t][a] = static_cast<float>(n[a] / l);
        }
    }

    // The faces are counted first: the header holds their number, and each
    // slab then knows where its faces go.
    bool writing = false;
    walk_options walking{options.threads, true, [&](long long triangles) {
                             result->triangles = triangles;
                             if (triangles == 0 || triangles > 0xFFFFFFFFll) return;
                             char header[kStlHeaderBytes];
                             stl_header(header, options.comment, static_cast<uint32_t>(triangles));
                             if (!reserve_file(f, kStlHeaderBytes + kStlFaceBytes * triangles)) {
                                 out->error = errno;
                                 return;
                             }
                             writing = out->Write(header, kStlHeaderBytes, out->base);
                         }};
    const int last_cell[3] = {dim_x - 2, dim_y - 2, dim_z - 2};
    std::vector<std::unique_ptr<StlSlab>> slabs(isosurface_walk::most_slabs(options.threads));
    isosurface_walk walk;
    walk.run(voxels, dim_x, dim_y, dim_z, options.iso, walking,
             [&](const surface_slab &slab, int index) -> crossed_cell_sink * {
                 if (!writing) return nullptr;
                 slabs[index] = std::make_unique<StlSlab>(out.get(), slab, last_cell);
                 return slabs[index].get();
             });
    if (out->error != 0) {
        errno = out->error;
        return false;
    }
    if (!writing) return true;

    uint32_t lo[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX}, hi[3] = {0, 0, 0};
    for (const auto &slab : slabs) {
        if (!slab) continue;
        result->vertices += slab->vertices;
        result->open_edges += slab->open_edges;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], slab->lo[a]);
            hi[a] = std::max(hi[a], slab->hi[a]);
        }
    }
    // Positions move monotonically with the coordinate along each axis, so
    // the box's corners are those of the extreme coordinates.
    for (int a = 0; a < 3; ++a) {
        const float at_lo = Position(lo[a], options.scale[a], options.offset[a]);
        const float at_hi = Position(hi[a], options.scale[a], options.offset[a]);
        result->box.lo[a] = std::min(at_lo, at_hi);
        result->box.hi[a] = std::max(at_lo, at_hi);
    }
    result->bytes = static_cast<long long>(kStlHeaderBytes + kStlFaceBytes * result->triangles);
    return fseeko(f, out->base + static_cast<off_t>(result->bytes), SEEK_SET) == 0;
}
