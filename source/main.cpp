// voxsurf: an interactive viewer for volumes of 8-bit voxels.
//
// Sections:
//   [settings]   viewer settings shared by the callbacks
//   [arrays]     vertex and normal arrays
//   [generators] points, cubes and isosurface into the arrays
//   -- everything below needs GL and is left out of VOXSURF_GEOMETRY_ONLY builds --
//   [drawing]    immediate drawing and the per-mode draw
//   [frame]      frame, camera, axes and projection
//   [input]      keyboard and mouse
//   [start-up]   loading, window and fixed GL state, main

#include "main.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marching_tetrahedra.h"
#include "surface/isosurface_walk.h"
#include "util/parallel.h"
#include "volume.h"
#ifndef VOXSURF_GEOMETRY_ONLY
#include "scan/ct_levels.h"
#include "scan/scan_fit.h"
#include "scan/scan_front_end.h"
#include "scan/scan_zarr.h"
#include "util/decimal.h"
#endif

// ---- [settings] The state the callbacks share. --------------------------------------

int display_mode = 2;
int use_arrays = 1;
unsigned char isovalue = 128;
unsigned char epsilon = 0;
int regenerate_arrays = 1;
int entered_number = 0;
int display_fps_counter = 0;
int backface_culling = 0;
float camDistance = 100.0f;
float camRotZ = 45.0f;
float camAzimuth = 20.0f;
int mouse_mode = 0;
int mx = 0, my = 0;
float saved_camRotZ = 0.0f, saved_camAzimuth = 0.0f, saved_camDistance = 0.0f;
struct timeval t0, t1;
int frames_drawn = 0;

// ---- [arrays] Fixed storage for the geometry of the current mode. --------------------

// Aligned for the isosurface fill's streaming stores.
alignas(64) float vertices[kArrayFloats];
alignas(64) float normals[kArrayFloats];
int num_vertices_in_array = 0;
long long num_vertices_dropped = 0;

void ClearArrays() {
    num_vertices_in_array = 0;
    num_vertices_dropped = 0;
}

void AddVertexToArray(vec3 v, vec3 n) {
    if (num_vertices_in_array >= kMaxVertices) {
        ++num_vertices_dropped;
        return;
    }
    float *pv = &vertices[3 * num_vertices_in_array];
    float *pn = &normals[3 * num_vertices_in_array];
    pv[0] = v.x;
    pv[1] = v.y;
    pv[2] = v.z;
    pn[0] = n.x;
    pn[1] = n.y;
    pn[2] = n.z;
    ++num_vertices_in_array;
}

// ---- [generators] Geometry of each display mode, appended to the arrays. -------------

namespace {

// Points and cubes show a voxel when its value lies within epsilon of isovalue,
// compared in int so nothing wraps at 0 or 255: the values lo..hi.
struct Band {
    unsigned char lo, hi;
};

Band SelectedBand() {
    const int lo = static_cast<int>(isovalue) - epsilon, hi = static_cast<int>(isovalue) + epsilon;
    return Band{static_cast<unsigned char>(lo < 0 ? 0 : lo),
                static_cast<unsigned char>(hi > 255 ? 255 : hi)};
}

// The first i' >= i below n with row[i'] in the band, or n.  Most voxels of a
// scan are not selected, so they are skipped 16 at a time.
inline int NextSelected(const unsigned char *row, int i, int n, Band band) {
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi8(static_cast<char>(band.lo));
    const __m128i hi = _mm_set1_epi8(static_cast<char>(band.hi));
    for (; n - i >= 16; i += 16) {  // not i + 16 <= n: i + 16 can pass INT_MAX
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        const int in = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(_mm_min_epu8(v, hi), lo), v));
        if (in) return i + __builtin_ctz(static_cast<unsigned>(in));
    }
#endif
    for (; i < n; ++i) {
        if (row[i] >= band.lo && row[i] <= band.hi) return i;
    }
    return n;
}

// Calls f(i, j, k) for every selected voxel, k outermost and i innermost.
template <class F>
inline void ForEachSelected(F f) {
    // An empty volume may still have one huge dimension: do not walk it.
    if (nx <= 0 || ny <= 0 || nz <= 0) return;
    const Band band = SelectedBand();
    const unsigned char *row = volume;  // advances one row of nx voxels at a time
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j, row += nx) {
            for (int i = NextSelected(row, 0, nx, band); i < nx;
                 i = NextSelected(row, i + 1, nx, band)) {
                f(i, j, k);
            }
        }
    }
}

}  // namespace

void FillArrayWithPoints() {
    ForEachSelected([](int i, int j, int k) {
        AddVertexToArray(
            v3_create(static_cast<float>((i + 0.5) * sizex), static_cast<float>((j + 0.5) * sizey),
                      static_cast<float>((k + 0.5) * sizez)),
            v3_create(0.0f, 0.0f, 0.0f));
    });
}

namespace {

// The six faces of a voxel's box, each as its normal and four corners; a
// corner picks min (0) or max (1) per axis.
const int kCubeFaces[6][7] = {
    // nx, ny, nz, then the four corners as bits: x = 1, y = 2, z = 4
    {0, 0, -1, 0, 1, 3, 2},  // quad 1, z = min
    {0, 0, 1, 4, 5, 7, 6},   // quad 2, z = max
    {0, -1, 0, 0, 1, 5, 4},  // quad 3, y = min
    {0, 1, 0, 2, 3, 7, 6},   // quad 4, y = max
    {-1, 0, 0, 0, 2, 6, 4},  // quad 5, x = min
    {1, 0, 0, 1, 3, 7, 5},   // quad 6, x = max
};

}  // namespace

void FillArrayWithCubes() {
    ForEachSelected([](int i, int j, int k) {
        // Products, not sums: a voxel's maximum is exactly its neighbour's minimum.
        const float x[2] = {i * sizex, (i + 1) * sizex};
        const float y[2] = {j * sizey, (j + 1) * sizey};
        const float z[2] = {k * sizez, (k + 1) * sizez};
        if (num_vertices_in_array + 24 > kMaxVertices) {
            if (num_vertices_in_array == kMaxVertices) {
                num_vertices_dropped += 24;  // full: count only
                return;
            }
            for (const int *face : kCubeFaces) {
                const vec3 n = v3_create(float(face[0]), float(face[1]), float(face[2]));
                for (int c = 3; c < 7; ++c)
                    AddVertexToArray(
                        v3_create(x[face[c] & 1], y[face[c] >> 1 & 1], z[face[c] >> 2]), n);
            }
            return;
        }
        float *pv = &vertices[3 * num_vertices_in_array];
        float *pn = &normals[3 * num_vertices_in_array];
        for (const int *face : kCubeFaces) {
            for (int c = 3; c < 7; ++c, pv += 3, pn += 3) {
                pv[0] = x[face[c] & 1];
                pv[1] = y[face[c] >> 1 & 1];
                pv[2] = z[face[c] >> 2];
                pn[0] = float(face[0]);
                pn[1] = float(face[1]);
                pn[2] = float(face[2]);
            }
        }
        num_vertices_in_array += 24;
    });
}

long long GenerateIsosurfaceCellByCell() {
    triangle tri[12];
    long long tri_count = 0;  // 64 bits: a large noisy volume can pass 2^31 triangles
    // No cells; and an empty volume may still have one huge dimension.
    if (nx < 2 || ny < 2 || nz < 2) return 0;
    for (int x = 0; x < nx - 1; ++x) {
        for (int y = 0; y < ny - 1; ++y) {
            for (int z = 0; z < nz - 1; ++z) {
                unsigned char iso = isovalue;
                cell c = get_cell(x, y, z);
                int n = generate_cell_triangles(tri, c, iso);
                tri_count += n;
                for (int i = 0; i < n; ++i) {
                    vec3 p0 = tri[i].p[0], p1 = tri[i].p[1], p2 = tri[i].p[2];
                    vec3 normal =
                        v3_normalize(v3_crossprod(v3_subtract(p1, p0), v3_subtract(p2, p0)));
                    AddVertexToArray(p0, normal);
                    AddVertexToArray(p1, normal);
                    AddVertexToArray(p2, normal);
                }
            }
        }
    }
    return tri_count;
}

// The fast fill: the extraction engine finds the crossed cells, and this sink
// writes their triangles into the arrays.  It produces exactly what the
// cell-by-cell walk does, in the same order.  A crossed cell's 8-bit corner
// pattern indexes a table of its triangles, built once with
// generate_cell_triangles on the unit cell: all points are cell corner +
// {0, 1/2, 1} per axis, exact in float for coordinates below 2^22, so the
// table's offsets and normals give the same floats as sampling and extracting
// the cell itself.
namespace {

constexpr int kMaxFastCoordinate = 1 << 22;  // positions stay exact in float below this
// Volumes of more voxels than this fill their isosurface on every core.
constexpr int64_t kThreadedFill = int64_t(32) << 20;

struct CellTriangles {
    int count;
    // Per vertex, three floats each, padded with zeros to whole vectors of 4:
    alignas(16) float offset[12 * 9 + 4];  // position relative to corner 0
    alignas(16) float normal[12 * 9 + 4];  // its triangle's normal
};

const CellTriangles *CellTable() {
    static CellTriangles table[256];
    static const bool built = [] {
        for (int code = 0; code < 256; ++code) {
            const cell c = unit_cell(code);
            triangle tri[12];
            CellTriangles &t = table[code];
            t = CellTriangles{};
            t.count = generate_cell_triangles(tri, c, 0);
            for (int i = 0; i < t.count; ++i) {
                vec3 n = v3_normalize(v3_crossprod(v3_subtract(tri[i].p[1], tri[i].p[0]),
                                                   v3_subtract(tri[i].p[2], tri[i].p[0])));
                for (int q = 0; q < 3; ++q) {
                    float *o = &t.offset[9 * i + 3 * q];
                    float *m = &t.normal[9 * i + 3 * q];
                    o[0] = tri[i].p[q].x;
                    o[1] = tri[i].p[q].y;
                    o[2] = tri[i].p[q].z;
                    m[0] = n.x;
                    m[1] = n.y;
                    m[2] = n.z;
                }
            }
        }
        return true;
    }();
    (void)built;
    return table;
}

// Writes triangles into the arrays from vertex `first` on, until they are
// full.  The writes go through a small staging area that is copied out in
// aligned 16 KiB pieces with streaming stores: the output is far larger than
// the caches, and streaming it skips reading every line first.  Nothing
// before vertex `first` is written, so sinks of neighbouring slabs may fill
// their ranges at the same time.
class ArraySink : public crossed_cell_sink {
  public:
    explicit ArraySink(long long first)
        : table_(CellTable()), next_(first), low_(3 * static_cast<size_t>(first)) {
        base_ = low_ & ~size_t(15);
        used_ = static_cast<int>(low_ - base_);
    }

    bool column(int x, int y, const crossed_cell *cells, int count) override {
        const float fx = float(x), fy = float(y);
        for (int c = 0; c < count; ++c) {
            const CellTriangles &t = table_[crossed_cell_code(cells[c])];
            const int need = 3 * t.count;
            const float fz = float(crossed_cell_z(cells[c]));
            if (next_ + need > kMaxVertices) {
                Overflow(fx, fy, fz, t);
                return false;
            }
            float *pv = &stage_v_[used_];
            float *pn = &stage_n_[used_];
            const int floats = 3 * need;
#if defined(__SSE2__)
            // x y z repeat every 3 floats, vectors hold 4: three vectors cover
            // the pattern.  Whole vectors are written; the stage's slack takes
            // the overhang, which the next cell overwrites.
            const __m128 corner[3] = {_mm_setr_ps(fx, fy, fz, fx), _mm_setr_ps(fy, fz, fx, fy),
                                      _mm_setr_ps(fz, fx, fy, fz)};
            for (int v = 0; 4 * v < floats; ++v) {
                _mm_storeu_ps(pv + 4 * v, _mm_add_ps(corner[v % 3], _mm_load_ps(t.offset + 4 * v)));
                _mm_storeu_ps(pn + 4 * v, _mm_load_ps(t.normal + 4 * v));
            }
#else
            const float o[3] = {fx, fy, fz};
            for (int f = 0; f < floats; ++f) {
                pv[f] = o[f % 3] + t.offset[f];
                pn[f] = t.normal[f];
            }
#endif
            used_ += floats;
            next_ += need;
            if (used_ >= kStage) Flush();
        }
        return true;
    }

    // Writes out what is still staged.
    void finish() override {
        const int from = static_cast<int>(std::max(low_, base_) - base_);
        if (used_ > from) Put(from, used_);
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }

  private:
    static constexpr int kStage = 4096;  // floats per array copied out at once
    static constexpr int kSlack = 128;   // room for one more cell (at most 108 floats)

    // Writes stage floats [from, to) to the arrays, where they belong.
    void Put(int from, int to) {
        std::memcpy(&vertices[base_ + from], stage_v_ + from, (to - from) * sizeof(float));
        std::memcpy(&normals[base_ + from], stage_n_ + from, (to - from) * sizeof(float));
    }

    void Flush() {
        if (base_ < low_) {
            // The first piece starts inside a line that the slab before may be writing.
            Put(static_cast<int>(low_ - base_), kStage);
        } else {
            Stream(&vertices[base_], stage_v_);
            Stream(&normals[base_], stage_n_);
        }
        base_ += kStage;
        used_ -= kStage;
        std::memcpy(stage_v_, stage_v_ + kStage, used_ * sizeof(float));
        std::memcpy(stage_n_, stage_n_ + kStage, used_ * sizeof(float));
    }

    static void Stream(float *to, const float *from) {
#if defined(__SSE2__)
        for (int i = 0; i < kStage; i += 4) _mm_stream_ps(to + i, _mm_load_ps(from + i));
#else
        std::memcpy(to, from, kStage * sizeof(float));
#endif
    }

    // A cell that does not fit: what fits is stored, the rest is not.
    void Overflow(float fx, float fy, float fz, const CellTriangles &t) {
        const long long room = kMaxVertices - next_;
        for (int v = 0; v < room; ++v) {
            const float *o = &t.offset[3 * v];
            const float *n = &t.normal[3 * v];
            stage_v_[used_] = fx + o[0];
            stage_v_[used_ + 1] = fy + o[1];
            stage_v_[used_ + 2] = fz + o[2];
            stage_n_[used_] = n[0];
            stage_n_[used_ + 1] = n[1];
            stage_n_[used_ + 2] = n[2];
            used_ += 3;
        }
        next_ += room;
        if (used_ >= kStage) Flush();
    }

    const CellTriangles *table_;
    long long next_;  // the vertex the next triangle starts at
    size_t low_;      // float index of vertex `first`: nothing before it is written
    size_t base_;     // float index in the arrays of stage element 0; a multiple of 16
    int used_;        // stage elements in use, counting from base_
    alignas(64) float stage_v_[kStage + kSlack];
    alignas(64) float stage_n_[kStage + kSlack];
};

isosurface_walk &Walk() {
    static isosurface_walk walk;
    return walk;
}

}  // namespace

long long GenerateIsosurfaceFast(int threads) {
    const long long start = num_vertices_in_array;
    walk_options options;
    options.threads = threads;
    options.count_first = threads > 1;
    long long triangles;
    if (threads > 1) {
        // Each slab writes from where the slabs before it end.
        std::vector<std::unique_ptr<ArraySink>> sinks(isosurface_walk::most_slabs(threads));
        triangles = Walk().run(volume, nx, ny, nz, isovalue, options,
                               [&](const surface_slab &slab, int index) -> crossed_cell_sink * {
                                   const long long first = start + 3 * slab.first_triangle;
                                   if (first >= kMaxVertices) return nullptr;
                                   sinks[index] = std::make_unique<ArraySink>(first);
                                   return sinks[index].get();
                               });
    } else {
        ArraySink sink(start);
        triangles = Walk().run(volume, nx, ny, nz, isovalue, options,
                               [&](const surface_slab &, int) { return &sink; });
    }
    const long long wanted = start + 3 * triangles;
    num_vertices_in_array = static_cast<int>(std::min<long long>(wanted, kMaxVertices));
    num_vertices_dropped += wanted - num_vertices_in_array;
    return triangles;
}

// On the frame's one thread for volumes up to kThreadedFill voxels, where
// more threads did not measure reliably faster on a shared machine; larger
// ones on every core.  The arrays are the same either way.
void FillArrayWithIsosurface() {
    const bool fast =
        nx <= kMaxFastCoordinate && ny <= kMaxFastCoordinate && nz <= kMaxFastCoordinate;
    const bool large = static_cast<int64_t>(nx) * ny * nz > kThreadedFill;
    const long long tri_count = nx < 2 || ny < 2 || nz < 2 ? 0
                                : fast ? GenerateIsosurfaceFast(large ? available_cores() : 1)
                                       : GenerateIsosurfaceCellByCell();
    std::printf("generated %lld triangles\n", tri_count);
}

#ifndef VOXSURF_GEOMETRY_ONLY

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "util/input_watch.h"
#include "util/process_start.h"

// The volume file the voxels are mapped from: a refill from a file changed
// since it was loaded would draw another file's voxels under its header.
input_watch loaded_file;

// ---- [drawing] Immediate drawing and the draw of the current mode. -------------------

void PrintSurfaceRemedy();  // [start-up]
void PrintIsoInUnits();     // [start-up]
void PrintWhyEmpty();       // [start-up]

// One point per selected voxel, at the voxel's centre.
void DrawVolumeAsPoints() {
    glBegin(GL_POINTS);
    ForEachSelected([](int i, int j, int k) {
        glVertex3f(static_cast<float>((i + 0.5) * sizex), static_cast<float>((j + 0.5) * sizey),
                   static_cast<float>((k + 0.5) * sizez));
    });
    glEnd();
}

// One solid cube per selected voxel, filling the voxel's box.
void DrawVolumeAsCubes() {
    ForEachSelected([](int i, int j, int k) {
        glPushMatrix();
        glTranslatef(static_cast<float>((i + 0.5) * sizex), static_cast<float>((j + 0.5) * sizey),
                     static_cast<float>((k + 0.5) * sizez));
        glScalef(sizex, sizey, sizez);
        glutSolidCube(1.0);
        glPopMatrix();
    });
}

// The isosurface is only drawn from the arrays.
void DrawVolumeAsIsosurface() {}

// Draws the volume in display_mode, refilling the arrays first when they are stale.
void DrawVolumeUsingCurrentDisplayMode() {
    if (use_arrays) {
        if (regenerate_arrays == 1 && !loaded_file.changed().empty()) {
            std::printf(
                "The volume file changed on disk after it was loaded: the arrays are "
                "kept as they were\n");
            regenerate_arrays = 0;
        }
        if (regenerate_arrays == 1) {
            std::printf("Filling vertex/normal arrays... ");
            std::fflush(stdout);
            ClearArrays();
            switch (display_mode) {
                case 0:
                    FillArrayWithPoints();
                    break;
                case 1:
                    FillArrayWithCubes();
                    break;
                case 2:
                    FillArrayWithIsosurface();
                    break;
                default:
                    break;
            }
            if (num_vertices_dropped > 0) {
                // Only the isosurface ends the progress line with its own count.
                if (display_mode != 2) std::printf("\n");
                std::printf(
                    "WARNING: %lld vertices did not fit in the arrays (room for %d); the "
                    "picture is incomplete\n",
                    num_vertices_dropped, kMaxVertices);
                if (display_mode == 2) PrintSurfaceRemedy();
            }
            if (display_mode == 2 && num_vertices_in_array == 0) PrintWhyEmpty();
            std::printf("done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)\n",
                        num_vertices_in_array);
            regenerate_arrays = 0;
        }
        glEnableClientState(GL_VERTEX_ARRAY);
        glVertexPointer(3, GL_FLOAT, 0, vertices);
        if (display_mode > 0) {
            glEnableClientState(GL_NORMAL_ARRAY);
            glNormalPointer(GL_FLOAT, 0, normals);
        }
    }

    glColor3f(0.6f, 0.0f, 0.0f);
    if (display_mode == 0) {
        glDisable(GL_LIGHTING);
    } else {
        glEnable(GL_LIGHTING);
    }

    switch (display_mode) {
        case 0:
            glPointSize(8.0f);
            if (use_arrays) {
                glDrawArrays(GL_POINTS, 0, num_vertices_in_array);
            } else {
                DrawVolumeAsPoints();
            }
            break;
        case 1:
            if (use_arrays) {
                glDrawArrays(GL_QUADS, 0, num_vertices_in_array);
            } else {
                glEnable(GL_RESCALE_NORMAL);
                DrawVolumeAsCubes();
                glDisable(GL_RESCALE_NORMAL);
            }
            break;
        case 2:
            if (use_arrays) {
                glDrawArrays(GL_TRIANGLES, 0, num_vertices_in_array);
            } else {
                DrawVolumeAsIsosurface();
            }
            break;
        default:
            break;
    }

    if (use_arrays) {
        glDisableClientState(GL_VERTEX_ARRAY);
        if (display_mode > 0) glDisableClientState(GL_NORMAL_ARRAY);
    }
}

// ---- [frame] Frame, orbit camera, head light, axes and projection. -------------------

namespace {

// Slightly below pi; the camera's angles are converted with exactly this.
constexpr double kPi = 3.1415926535;

double seconds(const struct timeval &t) { return t.tv_sec + t.tv_usec / 1000000.0; }

}  // namespace

// Loads the modelview matrix of the orbit camera and puts light 0 at the eye.
void SetupCamera() {
    glLoadIdentity();
    float beta = static_cast<float>(camAzimuth / 180.0 * kPi);
    float gamma = static_cast<float>(camRotZ / 180.0 * kPi);
    float t = static_cast<float>(camDistance * std::cos(static_cast<double>(beta)));
    float cz = static_cast<float>(camDistance * std::sin(static_cast<double>(beta)));
    float cx = static_cast<float>(t * std::cos(static_cast<double>(gamma)));
    float cy = static_cast<float>(-t * std::sin(static_cast<double>(gamma)));
    gluLookAt(cx, cy, cz, 0, 0, 0, 0, 0, 1);
    glTranslatef(static_cast<float>(-0.5 * nx * sizex), static_cast<float>(-0.5 * ny * sizey),
                 static_cast<float>(-0.5 * nz * sizez));
    float light_position[4] = {static_cast<float>(0.5 * nx * sizex + cx),
                               static_cast<float>(0.5 * ny * sizey + cy),
                               static_cast<float>(0.5 * nz * sizez + cz), 1.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, light_position);
}

// The volume's x, y and z edges at the origin in red, green and blue, unlit.
void DrawVolumeAxes() {
    glPushAttrib(GL_LIGHTING_BIT);
    glDisable(GL_LIGHTING);
    glBegin(GL_LINES);
    glColor3f(1, 0, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(nx * sizex, 0, 0);
    glColor3f(0, 1, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(0, ny * sizey, 0);
    glColor3f(0, 0, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, nz * sizez);
    glEnd();
    glPopAttrib();
}

// Display and idle callback: one frame, timed in periods of 30.
void DrawScene() {
    if (frames_drawn == 0) {
        glFinish();
        gettimeofday(&t0, nullptr);
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    SetupCamera();
    DrawVolumeAxes();
    DrawVolumeUsingCurrentDisplayMode();
    ++frames_drawn;
    if (frames_drawn == 30) {
        glFinish();
        gettimeofday(&t1, nullptr);
        if (display_fps_counter) {
            double diff = seconds(t1) - seconds(t0);
            std::printf("%.1f fps (%f secs for %d frames)\n", frames_drawn / diff, diff,
                        frames_drawn);
        }
        frames_drawn = 0;
    }
    glutSwapBuffers();
}

// Reshape callback: viewport and a 45-degree perspective.
void ReSizeScene(int Width, int Height) {
    if (Height == 0) Height = 1;
    glViewport(0, 0, Width, Height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, static_cast<double>(Width) / Height, static_cast<double>(0.1f), 10000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// ---- [input] Keyboard commands and mouse drags. ---------------------------------------

namespace {

unsigned char clamp_byte(int newvalue) {
    return static_cast<unsigned char>(newvalue < 0 ? 0 : newvalue > 255 ? 255 : newvalue);
}

}  // namespace

// Keyboard callback: every command of the viewer.
void keyPressed(unsigned char key, int x, int y) {
    (void)x;
    (void)y;
    int redraw = 0;
    switch (key) {
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            // Unsigned arithmetic wraps modulo 2^32 without overflow; only the low
            // eight bits are ever used.
            entered_number =
                static_cast<int>(static_cast<unsigned>(entered_number) * 10u + (key - '0'));
            break;
        case 'i':
            isovalue = static_cast<unsigned char>(entered_number);
            entered_number = 0;
            std::printf("Setting isovalue to %d\n", isovalue);
            PrintIsoInUnits();
            redraw = 1;
            break;
        case 'e':
            epsilon = static_cast<unsigned char>(entered_number);
            entered_number = 0;
            std::printf("Setting epsilon to %d\n", epsilon);
            redraw = 1;
            break;
        case '[':
            isovalue = clamp_byte(isovalue - 10);
            std::printf("Setting isovalue to %d\n", isovalue);
            PrintIsoInUnits();
            redraw = 1;
            break;
        case ']':
            isovalue = clamp_byte(isovalue + 10);
            std::printf("Setting isovalue to %d\n", isovalue);
            PrintIsoInUnits();
            redraw = 1;
            break;
        case '{':
            epsilon = clamp_byte(epsilon - 2);
            std::printf("Setting epsilon to %d\n", epsilon);
            redraw = 1;
            break;
        case '}':
            epsilon = clamp_byte(epsilon + 2);
            std::printf("Setting epsilon to %d\n", epsilon);
            redraw = 1;
            break;
        case 'p':
            display_mode = 0;
            redraw = 1;
            break;
        case 'c':
            display_mode = 1;
            redraw = 1;
            break;
        case 's':
            display_mode = 2;
            redraw = 1;
            break;
        case 'a':
            use_arrays = 1 - use_arrays;
            std::printf(use_arrays ? "Now using arrays\n" : "Stopped using arrays\n");
            glutPostRedisplay();
            break;
        case 'b':
            backface_culling = 1 - backface_culling;
            if (backface_culling) {
                glEnable(GL_CULL_FACE);
            } else {
                glDisable(GL_CULL_FACE);
            }
            std::printf(backface_culling ? "Backface culling is now enabled\n"
                                         : "Backface culling is now disabled\n");
            glutPostRedisplay();
            break;
        case 'f':
            display_fps_counter = 1 - display_fps_counter;
            break;
        case 'q':
            std::exit(-1);
        default:
            break;
    }
    if (redraw) {
        regenerate_arrays = 1;
        glutPostRedisplay();
    }
}

// Special-key callback: no special key has a command.
void specialKeyPressed(int key, int x, int y) {
    (void)key;
    (void)x;
    (void)y;
}

// Mouse-button callback: a left press starts orbiting, a right press zooming.
void mouseFunc(int button, int state, int x, int y) {
    if (state == GLUT_DOWN) {
        if (mouse_mode != 0) return;  // a zoom drag ignores further presses
        if (button == GLUT_LEFT_BUTTON) {
            mouse_mode = GLUT_LEFT_BUTTON;
            saved_camRotZ = camRotZ;
            saved_camAzimuth = camAzimuth;
            mx = x;
            my = y;
        } else if (button == GLUT_RIGHT_BUTTON) {
            mouse_mode = GLUT_RIGHT_BUTTON;
            saved_camDistance = camDistance;
            my = y;
        }
    } else if (state == GLUT_UP && button == mouse_mode) {
        mouse_mode = 0;
    }
}

// Motion callback: the camera follows the pointer from the anchor of the drag.
void motionFunc(int x, int y) {
    int dx = mx - x;
    int dy = my - y;
    if (mouse_mode == GLUT_LEFT_BUTTON) {
        camRotZ = static_cast<float>(saved_camRotZ - 0.25 * dx);
        camAzimuth = static_cast<float>(saved_camAzimuth - 0.25 * dy);
        if (camAzimuth > 89.99) {
            camAzimuth = static_cast<float>(89.99);
        } else if (camAzimuth < -89.99) {
            camAzimuth = static_cast<float>(-89.99);
        }
    } else if (mouse_mode == GLUT_RIGHT_BUTTON) {
        camDistance = saved_camDistance - dy * sizex;
        if (camDistance < 0.01) camDistance = 0.01f;
    }
}

// ---- [start-up] Loading, window, fixed GL state and the main loop. --------------------

// A NIfTI file or a DICOM series given to the viewer is converted in memory,
// to the bytes voxsurf-import would write, and then loaded like a volume file:
// the same start-up lines, plus one about the conversion.  Its iso-value is a
// level in the scan's own units (HU for CT), which becomes the viewer's byte
// as voxsurf-import --iso has it; and when the surface there would not fit
// the arrays, the scan is shown at the least downsample factor whose surface
// fits.  Anything else goes to the volume loader unchanged.
// Scans of this many bytes or more get a line before their conversion.
constexpr int64_t kConvertingLine = int64_t(64) << 20;
constexpr long long kArrayTriangles = kMaxVertices / 3;

// The scan the viewer shows, converted in memory (none when it shows a volume
// file); the volume's voxels are its.
converted_scan opened_scan;
std::string opened_name;  // what was opened, for the remedy of a surface that does not fit

[[noreturn]] void scan_failure(const std::string &why) {
    std::fprintf(stderr, "read_volume(): %s\n", why.c_str());
    std::exit(-1);
}

// A scan's level: the iso-value text as a number in its units, or a CT
// level's name.
given_level scan_level(const char *fname, const char *text) {
    given_level level;
    std::string why;
    if (!read_level(text, &level, &why)) {
        scan_failure(std::string("the iso-value '") + text + "' is not a number: for the scan '" +
                     fname +
                     "' it is a level in the scan's own units, such as 300 for bone in CT, or a "
                     "CT level (" +
                     ct_level_names() + ")");
    }
    return level;
}

// Opens `fname` as a scan at the level `level_text`; false when it is not a
// scan.  `iso` becomes the viewer's byte for the level.
bool open_scan(const char *fname, const char *level_text, unsigned char *iso) {
    scan_request request;
    request.kind = recognise_scan(fname);
    if (request.kind == scan_kind::none) return false;
    std::printf("Reading %s\n", fname);
    request.inputs = {fname};
    request.samples_in_files = true;  // only converted
    const given_level named = scan_level(fname, level_text);
    const double level = named.value;
    // A large scan takes a moment to convert: said before, so the wait is explained.
    int64_t bytes = 0;
    for (const std::string &file : scan_files(request)) {
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += st.st_size;
    }
    if (bytes >= kConvertingLine) {
        std::printf("converting %lld MB of scan files in memory...\n",
                    static_cast<long long>(bytes >> 20));
        std::fflush(stdout);
    }
    iso_match match;
    long long full_triangles = 0;
    int full_dims[3] = {0, 0, 0};
    int factor = 1;
    long long triangles = 0;
    // An OME-Zarr image's scales, finest first, from the finest a volume
    // holds: the finest whose surface fits the arrays is shown, and only the
    // coarsest is downsampled further.
    int scales = 1, first_scale = 0;
    long long first_triangles = 0;
    int first_dims[3] = {0, 0, 0};
    struct coarser_scale {};  // this scale's surface does not fit: the next one
    try {
        if (request.kind == scan_kind::zarr) {
            scales = int(zarr_scale_dims(fname).size());
            // Scales past what a volume holds are passed over, and said.
            scan_request choosing = request;
            choosing.scale = -1;
            choosing.progress = [](const std::string &line) { std::printf("%s\n", line.c_str()); };
            first_scale = zarr_scale_taken(choosing);
        }
        for (request.scale = first_scale;; ++request.scale) {
            const bool last = request.scale + 1 >= scales;
            try {
                scan_image image = read_scan_image(request);
                const std::string refusal =
                    named_level_refusal(named, image.units, std::string("'") + fname + "'");
                if (!refusal.empty()) scan_failure(refusal);
                opened_scan = convert_to_fit(
                    std::move(image), request, fname, kArrayTriangles,
                    [&](const converted_scan &v) {
                        match = match_iso(v.mapping, level);
                        return match.iso;
                    },
                    [&](const fit_try &t) {
                        if (t.factor == 1) {
                            full_triangles = t.triangles;
                            full_dims[0] = t.scan->nx;
                            full_dims[1] = t.scan->ny;
                            full_dims[2] = t.scan->nz;
                            if (request.scale == first_scale) {
                                first_triangles = t.triangles;
                                std::copy(full_dims, full_dims + 3, first_dims);
                            }
                            if (!t.fits && !last) throw coarser_scale();
                        }
                        factor = t.factor;
                        triangles = t.triangles;
                    });
            } catch (const coarser_scale &) {
                continue;
            } catch (const no_fit_error &) {
                // No grid's surface fits: the scan as it is, and the arrays' warning.
                factor = 1;
                opened_scan = read_scan(request);
            }
            break;
        }
    } catch (const scan_error &e) {
        scan_failure(e.what());
    }
    const converted_scan &scan = opened_scan;
    std::printf("converted %s in memory: mapping %s, %s voxel order\n", scan.description.c_str(),
                scan.mapping.text().c_str(), scan.orientation.c_str());
    for (const std::string &warning : scan.warnings)
        std::fprintf(stderr, "warning: %s\n", warning.c_str());
    if (request.scale > first_scale) {
        std::printf(
            "the surface at %s has %lld triangles at scale %d, %d x %d x %d voxels, more than the "
            "arrays hold (%lld): shown at scale %d of %d, %d x %d x %d voxels; for the complete "
            "surface as a file, run: voxsurf-mesh %s %s OUT.stl\n",
            level_text, first_triangles, first_scale, first_dims[0], first_dims[1], first_dims[2],
            kArrayTriangles, request.scale, scales, full_dims[0], full_dims[1], full_dims[2], fname,
            level_text);
    }
    if (factor > 1) {
        std::printf(
            "the surface at %s has %lld triangles at %d x %d x %d voxels, more than the arrays "
            "hold (%lld): shown downsampled by %d, %d x %d x %d voxels and %lld triangles; "
            "for the complete surface as a file, run: voxsurf-mesh %s %s OUT.stl\n",
            level_text, full_triangles, full_dims[0], full_dims[1], full_dims[2], kArrayTriangles,
            factor, scan.nx, scan.ny, scan.nz, triangles, fname, level_text);
    }
    volume_data v = volume_view(scan);
    std::printf("%d x %d x %d voxels\n", v.nx, v.ny, v.nz);
    std::printf("voxel sizes: %.3f, %.3f, %.3f\n", v.sizex, v.sizey, v.sizez);
    set_volume(v);
    std::printf("%s\n", iso_match_text(scan.mapping, level, match, named.name).c_str());
    *iso = static_cast<unsigned char>(match.iso);
    opened_name = fname;
    return true;
}

// After the arrays' warning: how to see the whole surface at the current level.
void PrintSurfaceRemedy() {
    if (!opened_scan.voxels.empty()) {
        // The level of this byte, in the scan's units: opened at it, the scan
        // comes back at this byte.
        const value_mapping &m = opened_scan.mapping;
        const double level = m.value_at(isovalue);
        std::printf(
            "to see the whole surface, open the scan at this level, %.6g%s%s, which shows it "
            "downsampled to fit, or write it complete: voxsurf-mesh %s %.6g OUT.stl\n",
            level, m.units.empty() ? "" : " ", m.units.c_str(), opened_name.c_str(), level);
    } else {
        std::printf(
            "to see the whole surface, write it complete: voxsurf-mesh %s %d OUT.stl; or view a "
            "coarser volume, made from the scan with voxsurf-import --fit %d\n",
            opened_name.c_str(), isovalue, isovalue);
    }
}

// For a scan whose bytes are mapped from its values: what the iso-value
// means in them, since the keys take bytes.
void PrintIsoInUnits() {
    if (opened_scan.voxels.empty() || opened_scan.mapping.copied) return;
    std::printf("%s\n", byte_level_text(opened_scan.mapping, isovalue).c_str());
}

// Why the surface is empty, so that an empty window is explained.
void PrintWhyEmpty() {
    if (nx < 2 || ny < 2 || nz < 2) {
        std::printf(
            "the surface is empty: the volume is one sample thick, and the viewer shows the cells "
            "between samples; to mesh it, run: voxsurf-mesh --close %s LEVEL OUT.stl\n",
            opened_name.c_str());
    } else {
        std::printf(
            "the surface is empty: no cell crosses iso-value %d (none has voxels on both sides of "
            "it)\n",
            isovalue);
    }
}

// The usage line, the keys and the version.
void PrintHelp(const char *program) {
    std::printf(
        "usage: %s datafile isovalue\n"
        "  datafile is a voxsurf volume file, a NIfTI file, a DICOM folder or file, or an\n"
        "  OME-Zarr folder (the finest scale whose surface fits is shown);\n"
        "  isovalue is a byte (0-255) for a volume file, a value in the scan's units\n"
        "  (HU for CT) for a scan, or for CT a named level: %s\n"
        "  --help, -h and --version answer without a display\n"
        "keys:\n"
        "  p c s       points, cubes, isosurface\n"
        "  NUMBER i    set the iso-value (a byte)    [ ]   iso-value down, up by 10\n"
        "  NUMBER e    set the tolerance (a byte)    { }   tolerance down, up by 2\n"
        "  a           vertex arrays on/off          b     back-face culling on/off\n"
        "  f           frame rate on/off             q     quit\n"
        "mouse: drag to rotate, drag with the right button to zoom\n"
        "voxsurf %s\n",
        program, ct_level_names().c_str(), VOXSURF_VERSION);
}

// The iso-value argument as given, for a scan, whose level is in its own units.
const char *iso_argument = nullptr;

// Loads the volume and sets the iso-value and the starting camera distance.
void initialize_volume(const char *fname, unsigned char iso) {
    if (!(iso_argument != nullptr && open_scan(fname, iso_argument, &iso))) {
        // A folder without DICOM, a FIFO or a device: never waited on or read without end.
        const std::string why = not_a_volume_file(fname);
        if (!why.empty()) {
            std::printf("Reading %s\n", fname);
            std::fflush(stdout);
            std::fprintf(stderr, "read_volume(): %s\n", why.c_str());
            std::exit(-1);
        }
        opened_name = fname;
        loaded_file.watch({fname});
        read_volume(fname);
    }
    isovalue = iso;
    std::printf("Iso-value = %d\n", isovalue);
    camDistance = static_cast<float>(2.0 * nx * sizex);
}

// The OpenGL state that stays fixed for the whole run.
void InitOpenGL() {
    float light_ambient[4] = {0.4f, 0.4f, 0.4f, 0.0f};
    float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    float mat_no_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glClearColor(0.7f, 0.7f, 1.0f, 1.0f);
    glEnable(GL_COLOR_MATERIAL);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, red);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, mat_no_specular);
    glLightfv(GL_LIGHT0, GL_AMBIENT, light_ambient);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glShadeModel(GL_FLAT);
}

int main(int argc, char **argv) {
    start_process();
    // The software renderer allocates and frees large blocks for every draw;
    // left to glibc's defaults, each goes back to the kernel and comes again
    // as fresh zeroed pages, about 100 MB a frame on a large surface.  Kept in
    // the heap instead, they are reused.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
    // Answered before the window system is touched, so that they work
    // without a display.
    if (argc == 2) {
        const std::string arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            PrintHelp(argv[0]);
            return 0;
        }
        if (arg == "--version") {
            std::printf("voxsurf %s\n", VOXSURF_VERSION);
            return 0;
        }
    }
    glutInit(&argc, argv);
    // Line-buffered, so every progress line reaches a pipe or file as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    if (argc != 3) {
        std::printf("usage: %s datafile isovalue\n", argv[0]);
        std::exit(0);
    }
    // As atoi, with strtol's clamping for out-of-range text; the low 8 bits count.
    unsigned char iso = static_cast<unsigned char>(std::strtol(argv[2], nullptr, 10));
    iso_argument = argv[2];
    initialize_volume(argv[1], iso);

    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_ALPHA | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutInitWindowPosition(0, 0);
    glutCreateWindow("OpenGL Framework");

    glutDisplayFunc(DrawScene);
    glutIdleFunc(DrawScene);
    glutReshapeFunc(ReSizeScene);
    glutSpecialFunc(specialKeyPressed);
    glutKeyboardFunc(keyPressed);
    glutMouseFunc(mouseFunc);
    glutMotionFunc(motionFunc);

    InitOpenGL();
    glutMainLoop();
    return 0;
}

#endif  // VOXSURF_GEOMETRY_ONLY
