// The isosurface as a welded mesh: the viewer's triangles, wound outward,
// welded exactly, the same on every thread count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "output/mesh_files.h"
#include "support/support.h"
#include "surface/isosurface_walk.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"
#include "surface/tetra_stream.h"
#include "volume.h"

namespace {

surface_mesh Extract(const shape_volume &v, int iso, int threads = 1,
                     size_t row_limit = size_t(1) << 24) {
    mesh_extraction options;
    options.threads = threads;
    options.dense_row_limit = row_limit;
    surface_mesh mesh;
    surface_counts counts;
    EXPECT_EQ(extract_tetra_mesh(v.voxels.data(), v.nx, v.ny, v.nz, static_cast<unsigned char>(iso),
                                 options, &mesh, &counts),
              mesh_status::ok);
    EXPECT_EQ(counts.triangles, static_cast<long long>(mesh.triangle_count()));
    EXPECT_EQ(counts.vertices, mesh.vertex_count());
    return mesh;
}

using Point = std::tuple<float, float, float>;

Point At(const surface_mesh &m, uint32_t v) {
    return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}
Point At(const std::vector<float> &a, size_t vertex) {
    return {a[3 * vertex], a[3 * vertex + 1], a[3 * vertex + 2]};
}

// The enclosed volume, positive when the triangles face outwards.
double SignedVolume(const surface_mesh &m) {
    double sum = 0;
    for (size_t t = 0; t < m.triangle_count(); ++t) {
        const float *a = &m.positions[3 * m.indices[3 * t]];
        const float *b = &m.positions[3 * m.indices[3 * t + 1]];
        const float *c = &m.positions[3 * m.indices[3 * t + 2]];
        sum += a[0] * (double(b[1]) * c[2] - double(b[2]) * c[1]) +
               a[1] * (double(b[2]) * c[0] - double(b[0]) * c[2]) +
               a[2] * (double(b[0]) * c[1] - double(b[1]) * c[0]);
    }
    return sum / 6;
}

const shape_volume kVolumes[] = {
    make_random(70, 3, 130, 41), make_noise(127, 40, 64, 42, 5), make_sphere(30, 31, 29, 10),
    make_checker(9, 66, 5),      make_random(2, 2, 2, 43),       make_random(200, 4, 5, 44),
};

// Taken in order, the mesh's triangles are the viewer's: the same first point,
// the other two perhaps exchanged; every point is one vertex, met first in
// that order.
TEST(SurfaceMesh, TrianglesAreTheViewersWeldedInTheOrderMet) {
    for (const shape_volume &v : kVolumes) {
        MakeVolume(v);
        for (int iso : {0, 60, 128, 200}) {
            SCOPED_TRACE(std::to_string(v.nx) + "x" + std::to_string(v.ny) + "x" +
                         std::to_string(v.nz) + " at " + std::to_string(iso));
            const ReferenceSurface ref = ReferenceIsosurface(static_cast<unsigned char>(iso));
            const surface_mesh mesh = Extract(v, iso);
            ASSERT_EQ(static_cast<long long>(mesh.triangle_count()), ref.triangles);
            std::set<Point> distinct;
            uint32_t next_new = 0;
            for (size_t t = 0; t < mesh.triangle_count(); ++t) {
                const uint32_t *ix = &mesh.indices[3 * t];
                ASSERT_EQ(At(mesh, ix[0]), At(ref.vertices, 3 * t));
                const bool same = At(mesh, ix[1]) == At(ref.vertices, 3 * t + 1) &&
                                  At(mesh, ix[2]) == At(ref.vertices, 3 * t + 2);
                const bool turned = At(mesh, ix[1]) == At(ref.vertices, 3 * t + 2) &&
                                    At(mesh, ix[2]) == At(ref.vertices, 3 * t + 1);
                ASSERT_TRUE(same || turned) << "triangle " << t;
                for (int q = 0; q < 3; ++q) {
                    ASSERT_LE(ix[q], next_new);
                    if (ix[q] == next_new) ++next_new;
                }
            }
            EXPECT_EQ(next_new, mesh.vertex_count());
            for (size_t i = 0; i < mesh.vertex_count(); ++i) distinct.insert(At(mesh, i));
            EXPECT_EQ(distinct.size(), mesh.vertex_count()) << "one vertex per point";
        }
    }
    ResetVolume();
}

// More threads than planes, volumes smaller than one slab, and vertices
// found in arrays of rows or in hash tables: the same mesh every time.
TEST(SurfaceMesh, EveryThreadCountAndIndexGiveTheSameMesh) {
    struct Way {
        int threads;
        size_t row_limit;
    };
    const Way ways[] = {
        {2, size_t(1) << 24},
        {3, size_t(1) << 24},
        {7, size_t(1) << 24},
        {64, size_t(1) << 24},
        {1, 0},  // every plane hashed
        {7, 0},
        {1, 64},  // rows of up to 64 points in arrays, longer ones hashed
        {7, 64},
    };
    for (const shape_volume &v : kVolumes) {
        for (int iso : {60, 128, 255}) {  // 255: no surface at all
            SCOPED_TRACE(std::to_string(v.nx) + "x" + std::to_string(v.ny) + "x" +
                         std::to_string(v.nz) + " at " + std::to_string(iso));
            const surface_mesh one = Extract(v, iso);
            for (const Way &way : ways) {
                SCOPED_TRACE(std::to_string(way.threads) + " threads, row limit " +
                             std::to_string(way.row_limit));
                const surface_mesh other = Extract(v, iso, way.threads, way.row_limit);
                EXPECT_EQ(other.indices, one.indices);
                EXPECT_EQ(other.positions, one.positions);
            }
        }
    }
}

// Axes at and past the longest whose half-grid points a word holds: voxels
// above here and there along them, at the far end too, give the same mesh
// on many threads as on one.
TEST(SurfaceMesh, AxesTooLongToPackGiveTheSameMesh) {
    const int dims[][3] = {
        {1 << 20, 2, 2},        // the longest x that packs
        {(1 << 20) + 1, 2, 2},  // one more
        {2, (1 << 20) + 1, 2},
        {2, 2, (1 << 21) + 1},
    };
    const size_t kRowLimit = mesh_extraction{}.dense_row_limit;
    for (const auto &d : dims) {
        SCOPED_TRACE(std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" +
                     std::to_string(d[2]));
        shape_volume v = make_constant(d[0], d[1], d[2], 0);
        for (size_t i = 0; i < v.voxels.size(); i += 100003) v.voxels[i] = 255;
        v.voxels.back() = 255;
        const surface_mesh one = Extract(v, 128, 1, kRowLimit);
        ASSERT_GT(one.triangle_count(), 0u);
        const surface_mesh many = Extract(v, 128, 7, kRowLimit);
        EXPECT_EQ(many.indices, one.indices);
        EXPECT_EQ(many.positions, one.positions);
    }
}

struct Closed {
    const char *name;
    shape_volume volume;
    int euler;  // V - E + F of its surface
};

// Every edge of a closed surface is used once in each direction, and the
// surface has the Euler characteristic of its shape.
TEST(SurfaceMesh, ClosedSurfacesAreWatertightAndConsistentlyWound) {
    const Closed shapes[] = {
        {"sphere", make_sphere(40, 40, 40, 14), 2},
        {"torus", make_torus(64, 64, 32, 18, 6), 0},
    };
    for (const Closed &c : shapes) {
        SCOPED_TRACE(c.name);
        const surface_mesh mesh = Extract(c.volume, 128, 4);
        std::map<std::pair<uint32_t, uint32_t>, int> directed;
        for (size_t t = 0; t < mesh.triangle_count(); ++t) {
            for (int q = 0; q < 3; ++q)
                ++directed[{mesh.indices[3 * t + q], mesh.indices[3 * t + (q + 1) % 3]}];
        }
        for (const auto &[edge, uses] : directed) {
            ASSERT_EQ(uses, 1);
            ASSERT_EQ(directed.count({edge.second, edge.first}), 1u);
        }
        const long long edges = static_cast<long long>(directed.size()) / 2;
        EXPECT_EQ(static_cast<long long>(mesh.vertex_count()) - edges +
                      static_cast<long long>(mesh.triangle_count()),
                  c.euler);
        EXPECT_EQ(count_boundary_edges(mesh), 0u);
    }
}

// Normals point out of the region above the iso-value: a ball of high values
// encloses a positive volume close to the ball's, its inverse the negative.
TEST(SurfaceMesh, TrianglesFaceOutOfTheRegionAbove) {
    const double radius = 22.4;
    shape_volume ball = make_sphere(64, 64, 64, radius);
    const double analytic = 4.0 / 3.0 * M_PI * radius * radius * radius;
    const double inside = SignedVolume(Extract(ball, 128));
    EXPECT_NEAR(inside, analytic, 0.03 * analytic);
    // The same surface with the sides exchanged: 255 - b > 126 exactly where b <= 128.
    for (unsigned char &b : ball.voxels) b = static_cast<unsigned char>(255 - b);
    EXPECT_NEAR(SignedVolume(Extract(ball, 126)), -inside, 1e-6 * analytic);
}

// A surface cut by the volume's border is open exactly along the border: the
// edges one triangle alone uses are those with both ends on one side of the box.
TEST(SurfaceMesh, BoundaryEdgesLieOnTheVolumesBorder) {
    shape_volume half = make_noise(12, 10, 8, 45, 4);
    const surface_mesh mesh = Extract(half, 128);
    // As the extraction counts them, on any number of threads.
    uint64_t counted[2] = {};
    for (int threads : {1, 3}) {
        mesh_extraction options;
        options.threads = threads;
        surface_mesh again;
        surface_counts counts;
        ASSERT_EQ(extract_tetra_mesh(half.voxels.data(), 12, 10, 8, 128, options, &again, &counts),
                  mesh_status::ok);
        counted[threads == 3] = counts.open_edges;
    }
    std::map<std::pair<uint32_t, uint32_t>, int> undirected;
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        for (int q = 0; q < 3; ++q) {
            uint32_t a = mesh.indices[3 * t + q], b = mesh.indices[3 * t + (q + 1) % 3];
            ++undirected[{std::min(a, b), std::max(a, b)}];
        }
    }
    const float high[3] = {11, 9, 7};
    uint64_t open = 0;
    for (const auto &[edge, uses] : undirected) {
        ASSERT_LE(uses, 2);
        const float *a = &mesh.positions[3 * edge.first];
        const float *b = &mesh.positions[3 * edge.second];
        bool on_side = false;
        for (int axis = 0; axis < 3; ++axis) {
            on_side |=
                (a[axis] == 0 && b[axis] == 0) || (a[axis] == high[axis] && b[axis] == high[axis]);
        }
        EXPECT_EQ(uses == 1, on_side);
        open += uses == 1;
    }
    EXPECT_GT(open, 0u);
    EXPECT_EQ(count_boundary_edges(mesh), open);
    EXPECT_EQ(counted[0], open);
    EXPECT_EQ(counted[1], open);
}

// A surface with more vertices than the indices can number is refused whole,
// with its triangle count.
TEST(SurfaceMesh, MoreVerticesThanTheIndicesHoldAreRefused) {
    const shape_volume ball = make_sphere(20, 20, 20, 7);
    const surface_mesh full = Extract(ball, 128);
    for (int threads : {1, 3}) {
        mesh_extraction options;
        options.threads = threads;
        options.max_vertices = full.vertex_count() - 1;
        surface_mesh mesh;
        surface_counts counts;
        EXPECT_EQ(extract_tetra_mesh(ball.voxels.data(), 20, 20, 20, 128, options, &mesh, &counts),
                  mesh_status::too_many_vertices);
        EXPECT_EQ(counts.triangles, static_cast<long long>(full.triangle_count()));
        EXPECT_EQ(mesh.vertex_count() + mesh.triangle_count(), 0u);
        options.max_vertices = full.vertex_count();
        EXPECT_EQ(extract_tetra_mesh(ball.voxels.data(), 20, 20, 20, 128, options, &mesh, &counts),
                  mesh_status::ok);
    }
}

// Folds the simplifier can leave: a triangle and its reverse go, copies of one
// winding (also rotated) leave one.
TEST(MeshOperations, FoldedPairsGoAndCopiesLeaveOne) {
    surface_mesh mesh;
    mesh.positions.assign(3 * 12, 0.0f);
    mesh.indices = {
        0,  1,  2, 1, 0,  2,   // a fold
        3,  4,  5, 4, 5,  3,   // the same triangle twice
        6,  7,  8,             // alone
        11, 10, 9, 9, 11, 10,  // one winding twice,
        10, 11, 9,             // the other once
    };
    drop_folded_pairs(&mesh);
    EXPECT_EQ(mesh.indices, (fresh_vector<uint32_t>{3, 4, 5, 6, 7, 8, 11, 10, 9}));
}

}  // namespace

// Edges of one, two and more triangles, and vertices where sheets touch.
TEST(MeshOperations, TheEdgeCensusCountsHowEdgesAreShared) {
    surface_mesh mesh;
    mesh.positions.assign(3 * 8, 0.0f);
    // Four triangles on the edge 0-1; two more that touch the others at 5 only.
    mesh.indices = {0, 1, 2, 1, 0, 3, 0, 1, 4, 1, 0, 5, 5, 6, 7};
    const edge_census c = take_edge_census(mesh);
    EXPECT_EQ(c.over_shared, 1u);
    EXPECT_EQ(c.shared, 0u);
    EXPECT_EQ(c.open, 11u);
    EXPECT_EQ(c.pinched_vertices, 1u);  // 5: its triangle 1-0-5 and 5-6-7 share no edge
    EXPECT_FALSE(c.manifold());
    const shape_volume ball = make_sphere(12, 12, 12, 4);
    const edge_census closed = take_edge_census(Extract(ball, 128));
    EXPECT_TRUE(closed.manifold());
    EXPECT_EQ(closed.open, 0u);
}

// A broken contract at an entry of the engine, the mesh operations or the
// writers aborts, naming the contract; the tools refuse the input that would
// break it with one line before (tests/e2e/test_mesh_export.py).
TEST(ContractDeathTest, BrokenContractsAbortNamingThem) {
    const shape_volume v = make_sphere(6, 6, 6, 2);
    surface_mesh mesh;
    surface_counts counts;
    output_writer nowhere;
    tetra_stream stream;
    stream.slab = [](long long) { return std::unique_ptr<tetra_face_sink>(); };
    const struct {
        const char *entry, *contract;
        std::function<void()> call;
    } cases[] = {
        {"walk with no threads", "options.threads >= 1",
         [&] {
             isosurface_walk walk;
             walk_options options;
             options.threads = 0;
             walk.run(v.voxels.data(), v.nx, v.ny, v.nz, 128, options,
                      [](const surface_slab &, int) -> crossed_cell_sink * { return nullptr; });
         }},
        {"mesh of a negative dimension", "dim_x >= 0",
         [&] {
             extract_tetra_mesh(v.voxels.data(), -1, v.ny, v.nz, 128, mesh_extraction{}, &mesh,
                                &counts);
         }},
        {"simplify to nothing", "ratio > 0",
         [&] {
             mesh = Extract(v, 128);
             simplify_mesh(&mesh, 0);
         }},
        {"STL with a zero scale", "s != 0",
         [&] {
             tetra_placement placement;
             placement.scale[1] = 0;
             stream_tetra_faces(v.voxels.data(), v.nx, v.ny, v.nz, 128, placement, 1, stream);
         }},
        {"STL turned inside out", "placement.scale\\[0\\] \\* placement.scale\\[1\\]",
         [&] {
             tetra_placement placement;
             placement.scale[2] = -1;
             stream_tetra_faces(v.voxels.data(), v.nx, v.ny, v.nz, 128, placement, 1, stream);
         }},
        {"normals of another mesh", "normals->size",
         [&] {
             mesh = Extract(v, 128);
             const std::vector<float> normals(3);
             write_mesh(nowhere, mesh_format::ply, mesh, &normals, "test");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_DEATH(c.call(), std::string("contract broken: .*") + c.contract);
    }
}
