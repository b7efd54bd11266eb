// The vertex arrays and the generators that fill them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "main.h"
#include "support/support.h"
#include "surface/isosurface_walk.h"
#include "volume.h"

namespace {

class Geometry : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearArrays();
        isovalue = 128;
        epsilon = 0;
    }
    void TearDown() override { ResetVolume(); }

    // Runs FillArrayWithIsosurface and returns what it printed.
    static std::string FillSurface() {
        ::testing::internal::CaptureStdout();
        FillArrayWithIsosurface();
        return ::testing::internal::GetCapturedStdout();
    }
};

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

vec3 VertexAt(const float *a, int c) { return vec3{a[3 * c], a[3 * c + 1], a[3 * c + 2]}; }

// ---- Arrays ----

TEST_F(Geometry, AppendsBackToBackAndClearOnlyResetsTheCount) {
    AddVertexToArray({1, 2, 3}, {4, 5, 6});
    AddVertexToArray({7, 8, 9}, {0, 0, 0});
    ASSERT_EQ(num_vertices_in_array, 2);
    const float want_v[6] = {1, 2, 3, 7, 8, 9}, want_n[6] = {4, 5, 6, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(vertices, want_v, sizeof want_v));
    EXPECT_EQ(0, std::memcmp(normals, want_n, sizeof want_n));
    ClearArrays();
    EXPECT_EQ(num_vertices_in_array, 0);
    EXPECT_EQ(vertices[3], 7);
}

TEST_F(Geometry, TheLastVertexThatFitsFillsTheLastFloats) {
    num_vertices_in_array = kMaxVertices - 1;
    AddVertexToArray({1, 2, 3}, {4, 5, 6});
    EXPECT_EQ(num_vertices_in_array, kMaxVertices);
    EXPECT_EQ(vertices[kArrayFloats - 1], 3);
    EXPECT_EQ(normals[kArrayFloats - 3], 4);
    AddVertexToArray({9, 9, 9}, {9, 9, 9});
    EXPECT_EQ(num_vertices_in_array, kMaxVertices);
    EXPECT_EQ(num_vertices_dropped, 1);
    EXPECT_EQ(vertices[kArrayFloats - 1], 3);
    ClearArrays();
    EXPECT_EQ(num_vertices_dropped, 0);
}

// ---- Isosurface ----

TEST_F(Geometry, MatchesAPlainReferenceBitForBit) {
    struct Volume {
        const char *name;
        shape_volume v;
        std::vector<int> isos;
    };
    const Volume volumes[] = {
        {"random", make_random(13, 11, 9, 7), {0, 64, 127, 128, 200, 254}},
        {"noise", make_noise(20, 17, 23, 3, 4), {50, 100, 128, 150}},
        {"sphere", make_sphere(24, 20, 16, 6.5), {60, 128, 250}},
        {"checker", make_checker(7, 6, 5), {0, 128}},
        {"thin", make_random(2, 9, 2, 11), {100}},
    };
    for (const Volume &vol : volumes) {
        MakeVolume(vol.v, 0.7f, 1.3f, 2.0f);
        for (int iso : vol.isos) {
            isovalue = static_cast<unsigned char>(iso);
            ClearArrays();
            std::string out = FillSurface();
            ReferenceSurface ref = ReferenceIsosurface(isovalue);
            SCOPED_TRACE(std::string(vol.name) + " at " + std::to_string(iso));
            EXPECT_EQ(out, "generated " + std::to_string(ref.triangles) + " triangles\n");
            ASSERT_EQ(num_vertices_in_array, 3 * ref.triangles);
            EXPECT_TRUE(std::equal(ref.vertices.begin(), ref.vertices.end(), vertices, SameFloat));
            EXPECT_TRUE(std::equal(ref.normals.begin(), ref.normals.end(), normals, SameFloat));
        }
    }
}

// The faster walk against the reference on volumes whose sizes straddle its
// 64-voxel words, the runs of rows it classifies together and the segments
// of a long row (2113 voxels: 33 words), at every 16th iso-value; and the
// plain walk, and the counting walk, too.
TEST_F(Geometry, EveryWalkMatchesTheReferenceAtEvery16thIsoValue) {
    const shape_volume volumes[] = {
        make_random(70, 3, 130, 21), make_random(130, 9, 65, 22),    make_random(2, 2, 2, 23),
        make_random(64, 64, 2, 24),  make_noise(127, 40, 64, 25, 5), make_checker(66, 5, 67),
        make_random(5, 4, 600, 26),  make_random(130, 4, 300, 27),   make_random(2113, 2, 70, 28),
    };
    isosurface_walk counting;
    for (const shape_volume &v : volumes) {
        MakeVolume(v);
        for (int iso = 0; iso < 256; iso += (iso == 240 ? 15 : 16)) {
            SCOPED_TRACE(std::to_string(v.nx) + "x" + std::to_string(v.ny) + "x" +
                         std::to_string(v.nz) + " at " + std::to_string(iso));
            isovalue = static_cast<unsigned char>(iso);
            ReferenceSurface ref = ReferenceIsosurface(isovalue);
            ClearArrays();
            EXPECT_EQ(FillSurface(), "generated " + std::to_string(ref.triangles) + " triangles\n");
            ASSERT_EQ(num_vertices_in_array, 3 * ref.triangles);
            ASSERT_TRUE(std::equal(ref.vertices.begin(), ref.vertices.end(), vertices, SameFloat));
            ASSERT_TRUE(std::equal(ref.normals.begin(), ref.normals.end(), normals, SameFloat));
            for (int threads : {1, 3}) {
                EXPECT_EQ(counting.count(volume, nx, ny, nz, isovalue, threads), ref.triangles)
                    << threads << " thread(s)";
            }
            if (iso % 64 == 0) {
                ClearArrays();
                EXPECT_EQ(GenerateIsosurfaceCellByCell(), ref.triangles);
                ASSERT_TRUE(
                    std::equal(ref.vertices.begin(), ref.vertices.end(), vertices, SameFloat));
                ASSERT_TRUE(std::equal(ref.normals.begin(), ref.normals.end(), normals, SameFloat));
            }
        }
    }
}

// The engine on several threads fills the arrays exactly as on one: with more
// threads than planes of cells, on volumes smaller than one slab, after
// earlier content, and past the capacity.
TEST_F(Geometry, EveryThreadCountFillsTheSameArrays) {
    const shape_volume volumes[] = {
        make_random(3, 3, 3, 31), make_random(70, 3, 130, 32), make_noise(127, 40, 64, 33, 5),
        make_checker(9, 66, 5),   make_random(200, 4, 4, 34),
    };
    for (const shape_volume &v : volumes) {
        MakeVolume(v);
        for (int iso : {0, 100, 128, 200}) {
            isovalue = static_cast<unsigned char>(iso);
            ReferenceSurface ref = ReferenceIsosurface(isovalue);
            for (int threads : {1, 2, 3, 7, 64}) {
                SCOPED_TRACE(std::to_string(v.nx) + "x" + std::to_string(v.ny) + "x" +
                             std::to_string(v.nz) + " at " + std::to_string(iso) + " on " +
                             std::to_string(threads) + " threads");
                // A first surface, then the same again behind it.
                ClearArrays();
                ASSERT_EQ(GenerateIsosurfaceFast(threads), ref.triangles);
                ASSERT_EQ(GenerateIsosurfaceFast(threads), ref.triangles);
                ASSERT_EQ(num_vertices_in_array, 6 * ref.triangles);
                for (int copy = 0; copy < 2; ++copy) {
                    const float *v0 = vertices + copy * ref.vertices.size();
                    const float *n0 = normals + copy * ref.normals.size();
                    ASSERT_TRUE(
                        std::equal(ref.vertices.begin(), ref.vertices.end(), v0, SameFloat));
                    ASSERT_TRUE(std::equal(ref.normals.begin(), ref.normals.end(), n0, SameFloat));
                }
            }
        }
    }
    MakeVolume(make_checker(53, 53, 53));
    isovalue = 128;
    ReferenceSurface ref = ReferenceIsosurface(128);
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(std::to_string(threads) + " threads past the capacity");
        ClearArrays();
        EXPECT_EQ(GenerateIsosurfaceFast(threads), 1687296);
        EXPECT_EQ(num_vertices_in_array, kMaxVertices);
        EXPECT_EQ(num_vertices_dropped, 3 * 1687296 - kMaxVertices);
        EXPECT_EQ(0, std::memcmp(vertices, ref.vertices.data(), kArrayFloats * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(normals, ref.normals.data(), kArrayFloats * sizeof(float)));
    }
}

TEST_F(Geometry, NoCellsOrNoCrossingsGiveNothing) {
    for (auto dims :
         {std::make_tuple(1, 5, 5), std::make_tuple(5, 1, 5), std::make_tuple(5, 5, 1)}) {
        auto [x, y, z] = dims;
        MakeVolume(make_random(x, y, z, 1));
        ClearArrays();
        EXPECT_EQ(FillSurface(), "generated 0 triangles\n");
        EXPECT_EQ(num_vertices_in_array, 0);
    }
    MakeVolume(make_random(6, 6, 6, 2));
    isovalue = 255;
    EXPECT_EQ(FillSurface(), "generated 0 triangles\n");
    MakeVolume(make_constant(6, 6, 6, 90));
    isovalue = 90;
    EXPECT_EQ(FillSurface(), "generated 0 triangles\n");
    EXPECT_EQ(num_vertices_in_array, 0);
}

// A file may load with zero voxels but one dimension near 2^31: nothing to
// walk, and the fills must return at once rather than count through it.
TEST_F(Geometry, EmptyVolumesWithHugeDimensionsAreNotWalked) {
    for (auto dims : {std::make_tuple(INT_MAX, 0, 0), std::make_tuple(0, INT_MAX, INT_MAX),
                      std::make_tuple(INT_MAX, INT_MAX, 0), std::make_tuple(INT_MAX, 1, 0)}) {
        MakeVolume(0, 0, 0, {});
        std::tie(nx, ny, nz) = dims;
        ClearArrays();
        EXPECT_EQ(FillSurface(), "generated 0 triangles\n");
        EXPECT_EQ(GenerateIsosurfaceCellByCell(), 0);
        epsilon = 255;
        FillArrayWithPoints();
        FillArrayWithCubes();
        EXPECT_EQ(num_vertices_in_array, 0);
    }
}

// A row as long as an int allows: the walk's 16-voxel steps must not overflow
// at its end (clang's UndefinedBehaviorSanitizer sees it; GCC folds the test).
TEST_F(Geometry, PointsAndCubesWalkARowOfIntMaxVoxels) {
    ResetVolume();
    volume = static_cast<unsigned char *>(std::calloc(INT_MAX, 1));
    ASSERT_NE(volume, nullptr);
    volume[INT_MAX - 1] = 128;
    nx = INT_MAX;
    ny = nz = 1;
    sizex = sizey = sizez = 1;
    isovalue = 128;
    epsilon = 0;
    ClearArrays();
    FillArrayWithPoints();
    ASSERT_EQ(num_vertices_in_array, 1);
    EXPECT_EQ(vertices[0], static_cast<float>(INT_MAX - 1 + 0.5));
    FillArrayWithCubes();
    EXPECT_EQ(num_vertices_in_array, 25);
}

TEST_F(Geometry, OneCornerAboveGivesSixTrianglesFacingOutOfCornerZero) {
    MakeVolume(2, 2, 2, {200, 0, 0, 0, 0, 0, 0, 0}, 3, 3, 3);
    EXPECT_EQ(FillSurface(), "generated 6 triangles\n");
    ASSERT_EQ(num_vertices_in_array, 18);
    // (0.5,0,0) (0.5,0.5,0) (0.5,0.5,0.5): (p1-p0) x (p2-p0) points along +x.
    for (int c = 0; c < 3; ++c) {
        vec3 n = VertexAt(normals, c);
        EXPECT_EQ(n.x, 1);
        EXPECT_EQ(n.y, 0);
        EXPECT_EQ(n.z, 0);
    }
    // Voxel-index units: the sizes of 3 are not applied.
    for (int c = 0; c < 18; ++c) EXPECT_LE(VertexAt(vertices, c).x, 1.0f);
}

TEST_F(Geometry, TwoFillsWithoutClearingHoldTheSurfaceTwice) {
    MakeVolume(make_sphere(10, 10, 10, 3));
    std::string first = FillSurface();
    int once = num_vertices_in_array;
    EXPECT_EQ(FillSurface(), first);
    ASSERT_EQ(num_vertices_in_array, 2 * once);
    EXPECT_EQ(0, std::memcmp(vertices, vertices + 3 * once, 3 * once * sizeof(float)));
}

// A closed surface: every triangle edge is shared by exactly two triangles, and
// every normal is a unit vector perpendicular to its triangle.
TEST_F(Geometry, SphereSurfaceIsClosedWithUnitNormals) {
    MakeVolume(make_sphere(20, 20, 20, 6.3));
    FillSurface();
    ASSERT_GT(num_vertices_in_array, 300);
    using Point = std::tuple<float, float, float>;
    std::map<std::pair<Point, Point>, int> edges;
    for (int t = 0; t < num_vertices_in_array / 3; ++t) {
        Point p[3];
        for (int q = 0; q < 3; ++q) {
            vec3 v = VertexAt(vertices, 3 * t + q);
            p[q] = {v.x, v.y, v.z};
        }
        for (int q = 0; q < 3; ++q) edges[std::minmax(p[q], p[(q + 1) % 3])]++;
        vec3 n = VertexAt(normals, 3 * t);
        EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0, 1e-6);
        vec3 a = VertexAt(vertices, 3 * t), b = VertexAt(vertices, 3 * t + 1);
        EXPECT_NEAR(n.x * (b.x - a.x) + n.y * (b.y - a.y) + n.z * (b.z - a.z), 0.0, 1e-6);
    }
    for (const auto &[edge, count] : edges) ASSERT_EQ(count, 2);
}

// 53^3 alternating voxels need 1,687,296 triangles: 5,061,888 vertices, more
// than the arrays hold.  The fill stops storing exactly at the capacity (ASan
// would catch a write past it) and still reports the full count.
TEST_F(Geometry, SurfaceBeyondTheCapacityFillsExactlyToIt) {
    MakeVolume(make_checker(53, 53, 53));
    EXPECT_EQ(FillSurface(), "generated 1687296 triangles\n");
    EXPECT_EQ(num_vertices_in_array, kMaxVertices);
    EXPECT_EQ(num_vertices_dropped, 3 * 1687296 - kMaxVertices);
    ReferenceSurface ref = ReferenceIsosurface(128);
    EXPECT_EQ(0, std::memcmp(vertices, ref.vertices.data(), kArrayFloats * sizeof(float)));
}

// ---- Points and cubes ----

// 60^3 selected voxels need 5,184,000 cube vertices: the arrays take the first
// 5,000,000 in order, and the rest are counted.
TEST_F(Geometry, CubesBeyondTheCapacityFillExactlyToIt) {
    MakeVolume(make_constant(60, 60, 60, 7), 0.5f, 1, 2);
    isovalue = 7;
    FillArrayWithCubes();
    EXPECT_EQ(num_vertices_in_array, kMaxVertices);
    EXPECT_EQ(num_vertices_dropped, 60 * 60 * 60 * 24 - kMaxVertices);
    // Vertex 4,999,999 is vertex 7 (quad 2, corner 4: min x, max y, max z) of
    // voxel 208,333 = (13, 52, 57).
    vec3 last = VertexAt(vertices, kMaxVertices - 1);
    EXPECT_EQ(last.x, 13 * 0.5f);
    EXPECT_EQ(last.y, 53.0f);
    EXPECT_EQ(last.z, 116.0f);
    vec3 n = VertexAt(normals, kMaxVertices - 1);
    EXPECT_EQ(std::make_tuple(n.x, n.y, n.z), std::make_tuple(0.0f, 0.0f, 1.0f));
    // Points of the same voxels all fit.
    ClearArrays();
    FillArrayWithPoints();
    EXPECT_EQ(num_vertices_in_array, 60 * 60 * 60);
    EXPECT_EQ(num_vertices_dropped, 0);
}

TEST_F(Geometry, PointsAndCubesSelectWithinEpsilon) {
    std::vector<unsigned char> ramp(256);
    for (int v = 0; v < 256; ++v) ramp[v] = static_cast<unsigned char>(v);
    MakeVolume(16, 4, 4, ramp);
    struct Case {
        int iso, eps, selected;
    };
    for (Case c :
         {Case{0, 10, 11}, Case{250, 10, 16}, Case{77, 0, 1}, Case{3, 255, 256}, Case{128, 2, 5}}) {
        isovalue = static_cast<unsigned char>(c.iso);
        epsilon = static_cast<unsigned char>(c.eps);
        ClearArrays();
        FillArrayWithPoints();
        EXPECT_EQ(num_vertices_in_array, c.selected) << c.iso << " ± " << c.eps;
        ClearArrays();
        FillArrayWithCubes();
        EXPECT_EQ(num_vertices_in_array, 24 * c.selected) << c.iso << " ± " << c.eps;
    }
    // With no voxel equal to the iso-value, nothing is appended.
    MakeVolume(make_constant(3, 3, 3, 10));
    isovalue = 11;
    epsilon = 0;
    ClearArrays();
    FillArrayWithPoints();
    FillArrayWithCubes();
    EXPECT_EQ(num_vertices_in_array, 0);
}

TEST_F(Geometry, PointAndCubeOfVoxelZeroWithSizesOneTwoThree) {
    MakeVolume(2, 1, 1, {128, 0}, 1, 2, 3);
    FillArrayWithPoints();
    ASSERT_EQ(num_vertices_in_array, 1);
    vec3 p = VertexAt(vertices, 0);
    EXPECT_EQ(std::make_tuple(p.x, p.y, p.z), std::make_tuple(0.5f, 1.0f, 1.5f));
    vec3 n = VertexAt(normals, 0);
    EXPECT_EQ(std::make_tuple(n.x, n.y, n.z), std::make_tuple(0.0f, 0.0f, 0.0f));

    ClearArrays();
    FillArrayWithCubes();
    ASSERT_EQ(num_vertices_in_array, 24);
    // Quad by quad: normal, then four corners, as (x, y, z) of min (0) or max (1).
    const int quads[6][3] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    const int corners[6][4][3] = {
        {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
        {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}},
        {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
    };
    const float maxv[3] = {1, 2, 3};
    for (int q = 0; q < 6; ++q) {
        for (int v = 0; v < 4; ++v) {
            int c = 4 * q + v;
            vec3 pos = VertexAt(vertices, c), nor = VertexAt(normals, c);
            EXPECT_EQ(pos.x, corners[q][v][0] * maxv[0]) << c;
            EXPECT_EQ(pos.y, corners[q][v][1] * maxv[1]) << c;
            EXPECT_EQ(pos.z, corners[q][v][2] * maxv[2]) << c;
            EXPECT_EQ(nor.x, quads[q][0]) << c;
            EXPECT_EQ(nor.y, quads[q][1]) << c;
            EXPECT_EQ(nor.z, quads[q][2]) << c;
        }
    }
}

TEST_F(Geometry, VoxelsAreVisitedXFastestAndNeighboursShareFacesExactly) {
    MakeVolume(make_constant(2, 2, 2, 128), 0.1f, 0.3f, 0.7f);
    FillArrayWithPoints();
    ASSERT_EQ(num_vertices_in_array, 8);
    for (int c = 0; c < 8; ++c) {
        vec3 p = VertexAt(vertices, c);
        EXPECT_EQ(p.x, static_cast<float>(((c & 1) + 0.5) * 0.1f));
        EXPECT_EQ(p.y, static_cast<float>(((c >> 1 & 1) + 0.5) * 0.3f));
        EXPECT_EQ(p.z, static_cast<float>(((c >> 2 & 1) + 0.5) * 0.7f));
    }
    ClearArrays();
    FillArrayWithCubes();
    // Quad 6 (+x face) of voxel 0 and quad 5 (-x face) of voxel 1 are the same square.
    for (int v = 0; v < 4; ++v)
        EXPECT_EQ(0, std::memcmp(&vertices[3 * (20 + v)], &vertices[3 * (24 + 16 + v)],
                                 3 * sizeof(float)));
}

}  // namespace
