// The checks of a simplified surface against independent answers: crossing
// triangles against every pair tested edge by edge, distances against dense
// samples of the triangles, and the simplifier's result against both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "surface/isosurface_walk.h"
#include "surface/mesh_operations.h"
#include "surface/self_intersections.h"
#include "surface/surface_distance.h"
#include "surface/surface_mesh.h"
#include "util/dvec3.h"

namespace {

dvec3 Corner(const surface_mesh &m, size_t t, int q) {
    return to_dvec3(&m.positions[3 * size_t(m.indices[3 * t + q])]);
}

// Whether the segment from p to q passes through the triangle's inside, from
// more than `margin` on one side of its plane to more than it on the other
// (Möller and Trumbore's ray test, cut to the segment).
bool SegmentThroughTriangle(const dvec3 &p, const dvec3 &q, const dvec3 &a, const dvec3 &b,
                            const dvec3 &c, double margin) {
    const dvec3 d = q - p, e1 = b - a, e2 = c - a;
    const dvec3 n = cross(e1, e2);
    const double dp = dot(n, p - a) / length(n), dq = dot(n, q - a) / length(n);
    if (!((dp > margin && dq < -margin) || (dp < -margin && dq > margin))) return false;
    const dvec3 h = cross(d, e2);
    const double det = dot(e1, h);
    if (std::fabs(det) < 1e-300) return false;
    const dvec3 s = p - a;
    const double u = dot(s, h) / det;
    const dvec3 k = cross(s, e1);
    const double v = dot(d, k) / det, t = dot(e2, k) / det;
    // Inside by the margin too: an edge that meets the other's edge touches it.
    const double in = margin > 0 ? 1e-6 : 0;
    return u > in && v > in && u + v < 1 - in && t > 0 && t < 1;
}

// Two triangles in no one plane cross where an edge of one passes through the
// other; by more than `margin`, where it passes that far on both sides.
std::set<std::pair<uint32_t, uint32_t>> EveryCrossingPair(const surface_mesh &m,
                                                          double margin = 0) {
    std::set<std::pair<uint32_t, uint32_t>> found;
    // Every pair, less those whose boxes are apart.
    std::vector<dvec3> lo(m.triangle_count()), hi(m.triangle_count());
    for (size_t t = 0; t < m.triangle_count(); ++t) {
        lo[t] = hi[t] = Corner(m, t, 0);
        for (int q = 1; q < 3; ++q) {
            for (int k = 0; k < 3; ++k) {
                lo[t][k] = std::min(lo[t][k], Corner(m, t, q)[k]);
                hi[t][k] = std::max(hi[t][k], Corner(m, t, q)[k]);
            }
        }
    }
    for (size_t s = 0; s < m.triangle_count(); ++s) {
        for (size_t t = s + 1; t < m.triangle_count(); ++t) {
            if (lo[t][0] > hi[s][0] || lo[s][0] > hi[t][0] || lo[t][1] > hi[s][1] ||
                lo[s][1] > hi[t][1] || lo[t][2] > hi[s][2] || lo[s][2] > hi[t][2])
                continue;
            bool shared = false;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j)
                    shared = shared || m.indices[3 * s + i] == m.indices[3 * t + j];
            }
            if (shared) continue;
            bool cut = false;
            for (int i = 0; i < 3 && !cut; ++i) {
                cut = SegmentThroughTriangle(Corner(m, s, i), Corner(m, s, (i + 1) % 3),
                                             Corner(m, t, 0), Corner(m, t, 1), Corner(m, t, 2),
                                             margin) ||
                      SegmentThroughTriangle(Corner(m, t, i), Corner(m, t, (i + 1) % 3),
                                             Corner(m, s, 0), Corner(m, s, 1), Corner(m, s, 2),
                                             margin);
            }
            if (cut) found.emplace(uint32_t(s), uint32_t(t));
        }
    }
    return found;
}

// The least distance from p to points spread over the triangle: at least the
// exact distance, and close above it.
double SampledDistance(const dvec3 &p, const dvec3 &a, const dvec3 &b, const dvec3 &c) {
    double least = std::numeric_limits<double>::infinity();
    constexpr int kSteps = 300;
    for (int i = 0; i <= kSteps; ++i) {
        for (int j = 0; i + j <= kSteps; ++j) {
            const double u = double(i) / kSteps, v = double(j) / kSteps;
            least = std::min(least, length(p - (a + (b - a) * u + (c - a) * v)));
        }
    }
    return least;
}

// A hollow ball: a shell whose inner and outer surfaces lie 1.1 voxels apart,
// which a coarse simplification easily pushes through each other.
surface_mesh Shell() {
    constexpr int n = 28;
    std::vector<unsigned char> voxels(size_t(n) * n * n);
    for (int z = 0; z < n; ++z) {
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const double r = std::sqrt((x - 13.6) * (x - 13.6) + (y - 13.3) * (y - 13.3) +
                                           (z - 13.1) * (z - 13.1));
                const double inside = std::min(r - 10.4, 11.5 - r);
                voxels[(size_t(z) * n + y) * n + x] =
                    static_cast<unsigned char>(std::clamp(128 + 60 * inside, 0.0, 255.0));
            }
        }
    }
    mesh_extraction options;
    surface_mesh mesh;
    surface_counts counts;
    const walk_samples volume{voxels.data(), sample_kind::u8, 127.5};
    EXPECT_EQ(extract_cube_mesh(volume, n, n, n, options, &mesh, &counts), mesh_status::ok);
    return mesh;
}

}  // namespace

TEST(MeshChecks, CrossingPairsAreThoseEveryPairTestedEdgeByEdgeFinds) {
    // Random triangles, some sharing corners, in a box where many cross.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> at(0, 10);
    surface_mesh m;
    for (int v = 0; v < 450; ++v) {
        for (int k = 0; k < 3; ++k) m.positions.push_back(at(random));
    }
    for (uint32_t t = 0; t < 200; ++t) {
        // Every fourth triangle shares a corner with the one before it.
        const uint32_t first = t % 4 == 3 ? 3 * (t - 1) : 3 * t;
        m.indices.insert(m.indices.end(), {first % 450, (3 * t + 1) % 450, (3 * t + 2) % 450});
    }
    const auto expected = EveryCrossingPair(m);
    ASSERT_GT(expected.size(), 50u);
    for (int threads : {1, 3}) {
        const auto found = crossing_pairs(m, threads);
        const std::set<std::pair<uint32_t, uint32_t>> as_set(found.begin(), found.end());
        EXPECT_EQ(as_set, expected);
    }
    // Touching along a shared line, or in one plane, is not crossing.
    const dvec3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    EXPECT_FALSE(triangles_cross(o, x, y, o, x, z));  // an edge in common
    EXPECT_FALSE(triangles_cross(o, x * 2, y * 2, x * 0.5 + y * 0.5, z, x + z));  // a corner on it
    EXPECT_FALSE(triangles_cross(o, x, y, x * 0.2 + y * 0.2, x, y * 3));          // one plane
    EXPECT_TRUE(triangles_cross(o, x * 2, y * 2, dvec3{0.3, 0.3, -1}, dvec3{0.3, 0.3, 1},
                                dvec3{1, 0.3, 1}));
}

TEST(MeshChecks, DistancesAreTheNearestPointOfTheNearestTriangle) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> at(-2, 2);
    for (int n = 0; n < 40; ++n) {
        const dvec3 p{at(random), at(random), at(random)}, a{at(random), at(random), at(random)},
            b{at(random), at(random), at(random)}, c{at(random), at(random), at(random)};
        const double exact = point_triangle_distance(p, a, b, c);
        const double sampled = SampledDistance(p, a, b, c);
        EXPECT_LE(exact, sampled + 1e-12);
        EXPECT_LT(sampled - exact, 0.02);
    }
    // The largest distance of a surface's vertices from another, found through
    // the grid, is the one every triangle tried for every vertex gives.
    const surface_mesh full = Shell();
    surface_mesh coarse = full;
    simplify_mesh(&coarse, 0.05);
    double most = 0;
    for (size_t v = 0; v < full.vertex_count(); ++v) {
        const dvec3 p = to_dvec3(&full.positions[3 * v]);
        double least = std::numeric_limits<double>::infinity();
        for (size_t t = 0; t < coarse.triangle_count(); ++t) {
            least = std::min(least,
                             point_triangle_distance(p, Corner(coarse, t, 0), Corner(coarse, t, 1),
                                                     Corner(coarse, t, 2)));
        }
        most = std::max(most, least);
    }
    EXPECT_GT(most, 0.1);
    for (int threads : {1, 4}) EXPECT_DOUBLE_EQ(largest_distance(full, coarse, threads), most);
}

TEST(Simplification, LeavesNoTriangleOfNoAreaAndSaysWhichPairsStillCross) {
    // Simplified as meshoptimizer alone does, its sides cross each other.
    const surface_mesh full = Shell();
    const size_t pieces = count_components(full);
    for (double ratio : {0.1, 0.03}) {
        SCOPED_TRACE(ratio);
        surface_mesh mesh = full;
        const simplify_result r = simplify_mesh(&mesh, ratio, 2);
        ASSERT_GT(mesh.triangle_count(), 0u);
        EXPECT_EQ(r.self_intersecting, crossing_pairs(mesh, 1).size());
        EXPECT_EQ(r.self_intersecting, 0u);
        // Touching where two sides meet in a plane is not told from crossing
        // by an edge test: only cuts deeper than rounding are counted.
        EXPECT_EQ(EveryCrossingPair(mesh, 1e-4).size(), 0u);
        for (size_t t = 0; t < mesh.triangle_count(); ++t) {
            const dvec3 n = cross(Corner(mesh, t, 1) - Corner(mesh, t, 0),
                                  Corner(mesh, t, 2) - Corner(mesh, t, 0));
            EXPECT_GT(dot(n, n), 0) << "triangle " << t;
        }
        const edge_census census = take_edge_census(mesh);
        EXPECT_TRUE(census.manifold());
        EXPECT_EQ(census.open, 0u);
        EXPECT_EQ(count_components(mesh), pieces);
    }
}
