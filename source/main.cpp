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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marching_tetrahedra.h"
#include "volume.h"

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

// The fast walk.  It produces exactly what the cell-by-cell walk does, in the
// same order, but it never samples a cell that the surface does not cross.
//
// Voxels are classified once into above/not-above bits, stored per (x, y)
// column as bit strings along z, so that 64 cells of a column are tested with
// a few word operations: a cell is crossed unless its eight corner bits agree.
// The walk still goes x, then y, then z, so the output order is the cell
// order.  A crossed cell's 8-bit corner pattern indexes a table of its
// triangles, built once with generate_cell_triangles on the unit cell: all
// points are cell corner + {0, 1/2, 1} per axis, exact in float for
// coordinates below 2^22, so the table's offsets and normals give the same
// floats as sampling and extracting the cell itself.
namespace {

constexpr int kBlock = 64;                         // voxel planes of x classified at once
constexpr int kMaxFastCoordinate = 1 << 22;        // positions stay exact in float below this
constexpr size_t kScratchWords = size_t(8) << 20;  // 64 MiB of bit columns

struct CellTriangles {
    int count;
    // Per vertex, three floats each, padded with zeros to whole vectors of 4:
    alignas(16) float offset[12 * 9 + 4];  // position relative to corner 0
    alignas(16) float normal[12 * 9 + 4];  // its triangle's normal
};

CellTriangles cell_table[256];
uint64_t scratch[kScratchWords];

void BuildCellTable() {
    for (int code = 0; code < 256; ++code) {
        cell c;
        for (int corner = 0; corner < 8; ++corner) {
            c.p[corner] =
                v3_create(float(corner & 1), float(corner >> 1 & 1), float(corner >> 2 & 1));
            c.value[corner] = (code >> corner & 1) ? 1 : 0;
        }
        triangle tri[12];
        CellTriangles &t = cell_table[code];
        t.count = generate_cell_triangles(tri, c, 0);
        for (int i = 0; i < t.count; ++i) {
            for (int q = 0; q < 3; ++q) {
                t.offset[9 * i + 3 * q] = tri[i].p[q].x;
                t.offset[9 * i + 3 * q + 1] = tri[i].p[q].y;
                t.offset[9 * i + 3 * q + 2] = tri[i].p[q].z;
            }
            vec3 n = v3_normalize(v3_crossprod(v3_subtract(tri[i].p[1], tri[i].p[0]),
                                               v3_subtract(tri[i].p[2], tri[i].p[0])));
            for (int q = 0; q < 3; ++q) {
                t.normal[9 * i + 3 * q] = n.x;
                t.normal[9 * i + 3 * q + 1] = n.y;
                t.normal[9 * i + 3 * q + 2] = n.z;
            }
        }
    }
}

// Bit i set when p[i] > iso, for 64 bytes.
inline uint64_t AboveMask(const unsigned char *p, unsigned char iso) {
#if defined(__SSE2__)
    // Unsigned compare as signed after flipping the top bits.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(iso ^ 0x80));
    uint64_t m = 0;
    for (int q = 0; q < 4; ++q) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q));
        __m128i gt = _mm_cmpgt_epi8(_mm_xor_si128(v, bias), limit);
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(gt))) << (16 * q);
    }
    return m;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] > iso) << i;
    return m;
#endif
}

// Classifies the whole volume in one pass over it, in memory order:
// rows[(z * ny + y) * row_words + q] holds the above bits of voxels
// x = 64 q .. 64 q + 63 of row (y, z).
void ClassifyRows(uint64_t *rows, int row_words, unsigned char iso) {
    const int full = nx / 64, tail = nx % 64;
    const uint64_t tail_mask = (uint64_t(1) << tail) - 1;
    const unsigned char *row = volume;
    const unsigned char *end = volume + static_cast<size_t>(nx) * ny * nz;
    for (int zy = 0; zy < ny * nz; ++zy, row += nx, rows += row_words) {
        for (int q = 0; q < full; ++q) rows[q] = AboveMask(row + 64 * q, iso);
        if (tail == 0) continue;
        const unsigned char *rest = row + 64 * full;
        if (end - rest >= 64) {
            // The read runs on into the next row; those bits are masked off.
            rows[full] = AboveMask(rest, iso) & tail_mask;
        } else {
            unsigned char padded[64] = {};
            std::memcpy(padded, rest, tail);
            rows[full] = AboveMask(padded, iso);
        }
    }
}

// The 64 bits of a classified row that start at voxel x0 (zeros past its end).
inline uint64_t BitsFrom(const uint64_t *row, int row_words, int x0) {
    const int q = x0 >> 6, shift = x0 & 63;
    uint64_t bits = row[q] >> shift;
    if (shift && q + 1 < row_words) bits |= row[q + 1] << (64 - shift);
    return bits;
}

// In place: bit c of a[r] becomes bit r of a[c].
inline void Transpose64(uint64_t a[64]) {
    uint64_t m = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
    }
}

// The fill's writes to the arrays go through a small staging area that is
// copied out in aligned 16 KiB pieces with streaming stores: the output is far
// larger than the caches, and streaming it skips reading every line first.
class StagedOutput {
  public:
    StagedOutput() { Begin(); }
    ~StagedOutput() { End(); }

    // Appends the triangles of the crossed cell (x, y, z) with corner pattern
    // `code`; returns their number.
    int Cell(int x, int y, int z, int code) {
        const CellTriangles &t = cell_table[code];
        const int need = 3 * t.count;
        if (num_vertices_in_array + need > kMaxVertices) {
            if (num_vertices_in_array == kMaxVertices) {
                num_vertices_dropped += need;  // full: count only
            } else {
                Overflow(x, y, z, t);
            }
            return t.count;
        }
        const float fx = float(x), fy = float(y), fz = float(z);
        float *pv = &stage_v_[used_];
        float *pn = &stage_n_[used_];
        const int floats = 3 * need;
#if defined(__SSE2__)
        // x y z repeat every 3 floats, vectors hold 4: three vectors cover the
        // pattern.  Whole vectors are written; the stage's slack takes the
        // overhang, which the next cell overwrites.
        const __m128 corner[3] = {_mm_setr_ps(fx, fy, fz, fx), _mm_setr_ps(fy, fz, fx, fy),
                                  _mm_setr_ps(fz, fx, fy, fz)};
        for (int v = 0; 4 * v < floats; ++v) {
            _mm_storeu_ps(pv + 4 * v, _mm_add_ps(corner[v % 3], _mm_load_ps(t.offset + 4 * v)));
            _mm_storeu_ps(pn + 4 * v, _mm_load_ps(t.normal + 4 * v));
        }
#else
        const float c[3] = {fx, fy, fz};
        for (int f = 0; f < floats; ++f) {
            pv[f] = c[f % 3] + t.offset[f];
            pn[f] = t.normal[f];
        }
#endif
        used_ += floats;
        num_vertices_in_array += need;
        if (used_ >= kStage) Flush();
        return t.count;
    }

  private:
    static constexpr int kStage = 4096;  // floats per array copied out at once
    static constexpr int kSlack = 128;   // room for one more cell (at most 108 floats)

    // The stage starts at the 64-byte boundary at or before the arrays' end.
    void Begin() {
        const size_t end = 3 * static_cast<size_t>(num_vertices_in_array);
        base_ = end & ~size_t(15);
        used_ = static_cast<int>(end - base_);
        std::memcpy(stage_v_, &vertices[base_], used_ * sizeof(float));
        std::memcpy(stage_n_, &normals[base_], used_ * sizeof(float));
    }

    void End() {
        std::memcpy(&vertices[base_], stage_v_, used_ * sizeof(float));
        std::memcpy(&normals[base_], stage_n_, used_ * sizeof(float));
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }

    void Flush() {
        Stream(&vertices[base_], stage_v_);
        Stream(&normals[base_], stage_n_);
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

    // A cell that does not fit: what fits is stored, the rest only counted.
    void Overflow(int x, int y, int z, const CellTriangles &t) {
        const int room = kMaxVertices - num_vertices_in_array;
        const vec3 origin = v3_create(float(x), float(y), float(z));
        for (int v = 0; v < 3 * t.count; ++v) {
            const float *o = &t.offset[3 * v];
            const float *n = &t.normal[3 * v];
            if (v < room) {
                stage_v_[used_] = origin.x + o[0];
                stage_v_[used_ + 1] = origin.y + o[1];
                stage_v_[used_ + 2] = origin.z + o[2];
                stage_n_[used_] = n[0];
                stage_n_[used_ + 1] = n[1];
                stage_n_[used_ + 2] = n[2];
                used_ += 3;
                ++num_vertices_in_array;
            } else {
                ++num_vertices_dropped;
            }
        }
        if (used_ >= kStage) Flush();
    }

    size_t base_;  // float index in the arrays of stage element 0; a multiple of 16
    int used_;     // floats staged
    alignas(64) float stage_v_[kStage + kSlack];
    alignas(64) float stage_n_[kStage + kSlack];
};

inline int BitCount(uint64_t v) { return __builtin_popcountll(v); }

// Triangles in the cells marked in `cells`, given each corner's above bits per
// cell: per tetrahedron, one when an odd number of its corners is above, two
// when exactly two are.
inline long long CountTriangles(const uint64_t corner[8], uint64_t cells) {
    // The rows of the tetrahedron table in marching_tetrahedra.cpp; the guard
    // tests compare every count with the reference.
    static const int tets[6][4] = {{0, 1, 3, 7}, {0, 2, 6, 7}, {0, 1, 5, 7},
                                   {0, 2, 3, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};
    long long n = 0;
    for (const auto &t : tets) {
        const uint64_t a = corner[t[0]], b = corner[t[1]], c = corner[t[2]], d = corner[t[3]];
        const uint64_t odd = a ^ b ^ c ^ d;
        const uint64_t mixed = (a | b | c | d) & ~(a & b & c & d);
        n += BitCount(odd & cells) + 2 * BitCount(mixed & ~odd & cells);
    }
    return n;
}

// Whether the fast walk applies: positions exact in float and bit columns for
// one block of planes within the scratch.
bool FastWalkFits() {
    if (nx > kMaxFastCoordinate || ny > kMaxFastCoordinate || nz > kMaxFastCoordinate) return false;
    const size_t words = (static_cast<size_t>(nz) + 63) / 64;
    const size_t rows = static_cast<size_t>(nz) * ny * ((nx + 63) / 64);  // classified rows
    const size_t columns = static_cast<size_t>(kBlock) * ny * words;      // a block's columns
    const size_t gather = static_cast<size_t>(ny) * 64;                   // one z word of masks
    return rows + columns + gather <= kScratchWords;
}

// Built twice, with and without the popcnt instruction; the loader picks the
// one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("popcnt", "default")))
#endif
long long
GenerateIsosurfaceFast() {
    static const bool table_built = (BuildCellTable(), true);
    (void)table_built;
    const unsigned char iso = isovalue;
    const int words = (nz + 63) / 64;
    const int row_words = (nx + 63) / 64;
    uint64_t *rows = scratch;
    ClassifyRows(rows, row_words, iso);
    // bits[(i * ny + y) * words + w]: above bits of voxel plane x0 + i, row y, z word w.
    uint64_t *bits = rows + static_cast<size_t>(nz) * ny * row_words;
    // gather[y * 64 + dz]: above bits along x of row (y, 64 w + dz), before transposing.
    uint64_t *gather = bits + static_cast<size_t>(kBlock) * ny * words;
    long long tri_count = 0;
    StagedOutput out;

    // Blocks of 64 voxel planes hold 63 planes of cells; the next block starts
    // at the last plane of this one.
    for (int x0 = 0; x0 < nx - 1; x0 += kBlock - 1) {
        const int planes = std::min(kBlock, nx - x0);
        for (int w = 0; w < words; ++w) {
            for (int dz = 0; dz < 64; ++dz) {
                const int z = 64 * w + dz;
                if (z >= nz) {
                    for (int y = 0; y < ny; ++y) gather[y * 64 + dz] = 0;
                    continue;
                }
                const uint64_t *row = &rows[static_cast<size_t>(z) * ny * row_words];
                for (int y = 0; y < ny; ++y, row += row_words)
                    gather[y * 64 + dz] = BitsFrom(row, row_words, x0);
            }
            for (int y = 0; y < ny; ++y) {
                uint64_t *g = &gather[y * 64];
                Transpose64(g);
                for (int i = 0; i < planes; ++i)
                    bits[(static_cast<size_t>(i) * ny + y) * words + w] = g[i];
            }
        }

        for (int i = 0; i + 1 < planes; ++i) {
            const int x = x0 + i;
            for (int y = 0; y + 1 < ny; ++y) {
                const uint64_t *r0 = &bits[(static_cast<size_t>(i) * ny + y) * words];
                const uint64_t *r1 = &bits[(static_cast<size_t>(i + 1) * ny + y) * words];
                const uint64_t *r2 = r0 + words;  // row y + 1
                const uint64_t *r3 = r1 + words;
                for (int w = 0; w < words; ++w) {
                    const bool last = w + 1 == words;
                    const uint64_t a0 = r0[w], a1 = r1[w], a2 = r2[w], a3 = r3[w];
                    // The same corners one step along z.
                    const uint64_t s0 = a0 >> 1 | (last ? 0 : r0[w + 1] << 63);
                    const uint64_t s1 = a1 >> 1 | (last ? 0 : r1[w + 1] << 63);
                    const uint64_t s2 = a2 >> 1 | (last ? 0 : r2[w + 1] << 63);
                    const uint64_t s3 = a3 >> 1 | (last ? 0 : r3[w + 1] << 63);
                    const uint64_t all = a0 & a1 & a2 & a3 & s0 & s1 & s2 & s3;
                    const uint64_t any = a0 | a1 | a2 | a3 | s0 | s1 | s2 | s3;
                    uint64_t crossed = any & ~all;
                    // Cells exist for z < nz - 1 only.
                    const int cells = std::min(64, nz - 1 - 64 * w);
                    if (cells < 64) crossed &= cells > 0 ? (uint64_t(1) << cells) - 1 : 0;
                    if (num_vertices_in_array == kMaxVertices) {
                        // The arrays are full: only the count is left, for 64 cells at once.
                        const uint64_t c[8] = {a0, a1, a2, a3, s0, s1, s2, s3};
                        const long long n = CountTriangles(c, crossed);
                        tri_count += n;
                        num_vertices_dropped += 3 * n;
                        continue;
                    }
                    while (crossed) {
                        const int b = __builtin_ctzll(crossed);
                        crossed &= crossed - 1;
                        const int code = int(a0 >> b & 1) | int(a1 >> b & 1) << 1 |
                                         int(a2 >> b & 1) << 2 | int(a3 >> b & 1) << 3 |
                                         int(s0 >> b & 1) << 4 | int(s1 >> b & 1) << 5 |
                                         int(s2 >> b & 1) << 6 | int(s3 >> b & 1) << 7;
                        tri_count += out.Cell(x, y, 64 * w + b, code);
                    }
                }
            }
        }
    }
    return tri_count;
}

}  // namespace

void FillArrayWithIsosurface() {
    const long long tri_count = nx < 2 || ny < 2 || nz < 2 ? 0
                                : FastWalkFits()           ? GenerateIsosurfaceFast()
                                                           : GenerateIsosurfaceCellByCell();
    std::printf("generated %lld triangles\n", tri_count);
}

#ifndef VOXSURF_GEOMETRY_ONLY

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <cmath>
#include <cstdlib>

// ---- [drawing] Immediate drawing and the draw of the current mode. -------------------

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
            }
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
            redraw = 1;
            break;
        case ']':
            isovalue = clamp_byte(isovalue + 10);
            std::printf("Setting isovalue to %d\n", isovalue);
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

// Loads the volume and sets the iso-value and the starting camera distance.
void initialize_volume(const char *fname, unsigned char iso) {
    read_volume(fname);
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
    glutInit(&argc, argv);
    // Line-buffered, so every progress line reaches a pipe or file as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    if (argc != 3) {
        std::printf("usage: %s datafile isovalue\n", argv[0]);
        std::exit(0);
    }
    // As atoi, with strtol's clamping for out-of-range text; the low 8 bits count.
    unsigned char iso = static_cast<unsigned char>(std::strtol(argv[2], nullptr, 10));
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
