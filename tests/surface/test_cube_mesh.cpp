// Marching cubes' mesh of samples at a level: on analytic fields whose surface
// is known exactly, its vertices lie as close to it as linear interpolation
// along the grid's edges allows, and it is closed, outward and the same on
// every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "surface/cube_cells.h"
#include "surface/isosurface_walk.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"

namespace {

struct Field {
    const char *name;
    // Signed distance to the surface in millimetres, positive inside.
    std::function<double(double, double, double)> inside;
    double least_curvature_radius;  // of the surface, in millimetres
};

const double kCentre[3] = {15.3, 14.1, 16.7};  // off the grid's symmetries

const Field kFields[] = {
    {"sphere",
     [](double x, double y, double z) {
         return 9.5 - std::hypot(x - kCentre[0], y - kCentre[1], z - kCentre[2]);
     },
     9.5},
    {"torus",
     [](double x, double y, double z) {
         const double ring = std::hypot(x - kCentre[0], y - kCentre[1]) - 8.5;
         return 3.7 - std::hypot(ring, z - kCentre[2]);
     },
     3.7},
};

struct Sampled {
    int dims[3];
    std::vector<float> values;
};

// The field at voxel centres i * spacing, in millimetres.
Sampled Sample(const Field &f, const double spacing[3]) {
    Sampled s;
    for (int a = 0; a < 3; ++a) s.dims[a] = static_cast<int>(std::ceil(32 / spacing[a]));
    for (int k = 0; k < s.dims[2]; ++k) {
        for (int j = 0; j < s.dims[1]; ++j) {
            for (int i = 0; i < s.dims[0]; ++i)
                s.values.push_back(
                    static_cast<float>(f.inside(i * spacing[0], j * spacing[1], k * spacing[2])));
        }
    }
    return s;
}

surface_mesh Extract(const Sampled &s, int threads, long long *triangles,
                     size_t dense_limit = mesh_extraction{}.dense_row_limit, bool bands = false,
                     size_t band_bytes = mesh_extraction{}.band_bytes) {
    mesh_extraction options;
    options.threads = threads;
    options.dense_row_limit = dense_limit;
    options.bands = bands;
    options.band_bytes = band_bytes;
    surface_mesh mesh;
    surface_counts counts;
    EXPECT_EQ(extract_cube_mesh(walk_samples{s.values.data(), sample_kind::f32, 0.0}, s.dims[0],
                                s.dims[1], s.dims[2], options, &mesh, &counts),
              mesh_status::ok);
    EXPECT_EQ(counts.vertices, mesh.vertex_count());
    *triangles = counts.triangles;
    return mesh;
}

class CubeMeshAccuracy : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(CubeMeshAccuracy, VerticesLieOnTheTrueSurfaceWithinInterpolationsBound) {
    const Field &field = kFields[std::get<0>(GetParam())];
    const double spacings[2][3] = {{1, 1, 1}, {0.5, 1, 2}};
    const double *spacing = spacings[std::get<1>(GetParam())];
    SCOPED_TRACE(field.name);
    const Sampled s = Sample(field, spacing);
    long long triangles = 0;
    surface_mesh mesh = Extract(s, 1, &triangles);
    ASSERT_GT(mesh.triangle_count(), 100u);
    EXPECT_EQ(static_cast<long long>(mesh.triangle_count()), triangles);
    // One vertex per crossed edge, each inside its edge: no two at one place.
    std::set<std::tuple<float, float, float>> places;
    for (size_t v = 0; v < mesh.vertex_count(); ++v)
        places.insert(
            {mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]});
    EXPECT_EQ(places.size(), mesh.vertex_count());
    const double offset[3] = {0, 0, 0};
    transform_positions(&mesh, spacing, offset);

    // The field is a distance: along an edge of length h it departs from a
    // straight line by at most h^2 / (8 r), r the least radius of curvature
    // the edge passes, so the interpolated point is that close to the surface.
    const double h = *std::max_element(spacing, spacing + 3);
    // The 1/1024 of an edge that keeps a vertex off a sample adds to it.
    const double bound = h * h / (8 * (field.least_curvature_radius - h)) + h / 1024 + 1e-5;
    double sum = 0, worst = 0;
    for (size_t v = 0; v < mesh.vertex_count(); ++v) {
        const float *p = &mesh.positions[3 * v];
        const double d = std::fabs(field.inside(p[0], p[1], p[2]));
        sum += d * d;
        worst = std::max(worst, d);
    }
    const double rms = std::sqrt(sum / mesh.vertex_count());
    EXPECT_LE(worst, bound);
    EXPECT_LE(rms, bound);
    // Closed and outward: the signed volume is the solid's.
    EXPECT_EQ(count_boundary_edges(mesh), 0u);
    double volume = 0;
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        const float *a = &mesh.positions[3 * mesh.indices[3 * t]];
        const float *b = &mesh.positions[3 * mesh.indices[3 * t + 1]];
        const float *c = &mesh.positions[3 * mesh.indices[3 * t + 2]];
        volume += (a[0] * (double(b[1]) * c[2] - double(b[2]) * c[1]) +
                   a[1] * (double(b[2]) * c[0] - double(b[0]) * c[2]) +
                   a[2] * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                  6;
    }
    // The facets between the vertices lie off the surface by at most their
    // sagitta, d^2 / (8 r) for a facet within a cell's diagonal d = sqrt(3) h,
    // so the volume is off by at most the area times that and the bound.
    const bool sphere = field.name[0] == 's';
    const double truth =
        sphere ? 4.0 / 3 * M_PI * std::pow(9.5, 3) : 2 * M_PI * M_PI * 8.5 * 3.7 * 3.7;
    const double area = sphere ? 4 * M_PI * 9.5 * 9.5 : 4 * M_PI * M_PI * 8.5 * 3.7;
    const double sagitta = 3 * h * h / (8 * (field.least_curvature_radius - h));
    EXPECT_NEAR(volume, truth, area * (bound + sagitta));
}

INSTANTIATE_TEST_SUITE_P(FieldsAndSpacings, CubeMeshAccuracy,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(0, 1)));

TEST(CubeMesh, EveryThreadCountAndIndexGiveTheSameMesh) {
    const double spacing[3] = {1, 1, 1};
    const Sampled s = Sample(kFields[1], spacing);
    long long triangles = 0;
    const surface_mesh one = Extract(s, 1, &triangles);
    for (int threads : {2, 3, 7}) {
        const surface_mesh many = Extract(s, threads, &triangles);
        EXPECT_EQ(many.positions, one.positions) << threads;
        EXPECT_EQ(many.indices, one.indices) << threads;
    }
    // Planes hashed, not kept as windows of rows.
    const surface_mesh hashed = Extract(s, 3, &triangles, 0);
    EXPECT_EQ(hashed.positions, one.positions);
    EXPECT_EQ(hashed.indices, one.indices);
    // In bands: three of them here, welded across their planes alike on
    // every thread count, hashed or not.
    const double fine_z[3] = {1, 1, 0.2};
    const Sampled tall = Sample(kFields[1], fine_z);
    ASSERT_GT(tall.dims[2], 2 * 64 + 1);
    const surface_mesh banded =
        Extract(tall, 1, &triangles, mesh_extraction{}.dense_row_limit, true);
    for (int threads : {2, 3, 7}) {
        for (size_t dense : {mesh_extraction{}.dense_row_limit, size_t(0)}) {
            // All bands held at once, and one at a time.
            for (size_t held : {mesh_extraction{}.band_bytes, size_t(1)}) {
                const surface_mesh many = Extract(tall, threads, &triangles, dense, true, held);
                EXPECT_EQ(many.positions, banded.positions)
                    << threads << " " << dense << " " << held;
                EXPECT_EQ(many.indices, banded.indices) << threads << " " << dense << " " << held;
            }
        }
        // The samples read a step at a time, each step's planes in memory of
        // their own that the next step's replace: the same mesh.
        for (size_t held : {mesh_extraction{}.band_bytes, size_t(1)}) {
            mesh_extraction options;
            options.threads = threads;
            options.bands = true;
            options.band_bytes = held;
            const size_t plane = size_t(tall.dims[0]) * size_t(tall.dims[1]);
            std::vector<float> step;
            int steps = 0;
            options.planes_of = [&](int first, int planes) {
                ++steps;
                step.assign(tall.values.begin() + first * plane,
                            tall.values.begin() + (first + planes) * plane);
                return walk_samples{step.data(), sample_kind::f32, 0.0, first};
            };
            surface_mesh read;
            surface_counts counts;
            ASSERT_EQ(extract_cube_mesh(walk_samples{nullptr, sample_kind::f32, 0.0}, tall.dims[0],
                                        tall.dims[1], tall.dims[2], options, &read, &counts),
                      mesh_status::ok);
            EXPECT_EQ(steps, held == 1 ? 3 : 1);
            EXPECT_EQ(read.positions, banded.positions) << threads << " " << held;
            EXPECT_EQ(read.indices, banded.indices) << threads << " " << held;
        }
    }
}

// A mesh walked in parts of its bands, as processes split it, each part
// numbered after the ones below and joined to the one below on their plane,
// is the whole mesh, and the parts' counts add up to the whole's.
TEST(CubeMesh, PartsOfTheBandsJoinedAreTheWholeMesh) {
    const double fine_z[3] = {1, 1, 0.2};
    const Sampled tall = Sample(kFields[0], fine_z);  // through all three bands
    ASSERT_EQ(isosurface_walk::band_count(tall.dims[2]), 3);
    const walk_samples samples{tall.values.data(), sample_kind::f32, 0.0};
    mesh_extraction options;
    options.bands = true;
    surface_mesh whole;
    surface_counts all;
    ASSERT_EQ(
        extract_cube_mesh(samples, tall.dims[0], tall.dims[1], tall.dims[2], options, &whole, &all),
        mesh_status::ok);
    // Each split by where its parts begin; an empty part passes the plane on.
    const std::vector<std::vector<int>> splits = {{0, 1}, {0, 2}, {0, 1, 2}, {0, 1, 1, 3}};
    for (int threads : {1, 3}) {
        for (const std::vector<int> &begins : splits) {
            surface_mesh joined;
            surface_counts sum;
            std::vector<plane_vertex> below;
            for (size_t p = 0; p < begins.size(); ++p) {
                options.threads = threads;
                options.band_begin = begins[p];
                options.band_end = p + 1 < begins.size() ? begins[p + 1] : 3;
                split_ends ends;
                options.ends = &ends;
                // Only the part's planes, as a process holds them: the planes
                // of its cells, in memory of their own (a read past them is
                // the sanitizer's to see).
                const size_t plane = size_t(tall.dims[0]) * size_t(tall.dims[1]);
                const int z0 = std::min(64 * options.band_begin, tall.dims[2] - 1);
                const int z1 = std::max(z0 + 1, std::min(64 * options.band_end + 1, tall.dims[2]));
                const std::vector<float> held(tall.values.begin() + z0 * plane,
                                              tall.values.begin() + z1 * plane);
                const walk_samples own{held.data(), sample_kind::f32, 0.0, z0};
                surface_mesh part;
                surface_counts counts;
                ASSERT_EQ(extract_cube_mesh(own, tall.dims[0], tall.dims[1], tall.dims[2], options,
                                            &part, &counts),
                          mesh_status::ok);
                EXPECT_EQ(ends.first.empty(), p == 0 || begins[p] == options.band_end);
                // The part above takes its numbers before this part is numbered.
                const std::vector<plane_vertex> last = numbered_last(ends, joined.vertex_count());
                ASSERT_TRUE(number_split_part(&part, ends, below, joined.vertex_count()));
                if (options.band_end > begins[p]) below = last;
                joined.positions.insert(joined.positions.end(), part.positions.begin(),
                                        part.positions.end());
                joined.indices.insert(joined.indices.end(), part.indices.begin(),
                                      part.indices.end());
                sum.triangles += counts.triangles;
                sum.vertices += counts.vertices - ends.first.size();
                sum.above += counts.above;
                sum.open_edges += counts.open_edges;
            }
            EXPECT_EQ(joined.positions, whole.positions) << threads << " " << begins.size();
            EXPECT_EQ(joined.indices, whole.indices) << threads << " " << begins.size();
            EXPECT_EQ(sum.triangles, all.triangles);
            EXPECT_EQ(sum.vertices, all.vertices);
            EXPECT_EQ(sum.above, all.above);
            EXPECT_EQ(sum.open_edges, all.open_edges);
        }
    }
    // A part whose first plane the part below lacks is refused.
    options.band_begin = 1;
    options.band_end = 3;
    split_ends ends;
    options.ends = &ends;
    surface_mesh part;
    surface_counts counts;
    extract_cube_mesh(samples, tall.dims[0], tall.dims[1], tall.dims[2], options, &part, &counts);
    EXPECT_FALSE(number_split_part(&part, ends, {}, 0));
}

// Each sample type is classified and interpolated in its own terms.
TEST(CubeMesh, EveryKindOfSampleGivesTheSurfaceOfItsValues) {
    // A ramp along x: value 10 * x - 25 at x = 0 .. 5, the same along y and z.
    const int n = 6;
    std::vector<int16_t> i16;
    std::vector<uint16_t> u16;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<int8_t> i8;
    std::vector<uint8_t> u8;
    for (int v = 0; v < n * n * n; ++v) {
        const int x = v % n;
        i16.push_back(int16_t(10 * x - 25));
        i8.push_back(int8_t(10 * x - 25));
        u16.push_back(uint16_t(1000 + 10 * x));
        u8.push_back(uint8_t(100 + 10 * x));
        f32.push_back(float(10 * x - 25));
        f64.push_back(10.0 * x - 25);
    }
    // Each level lies 0.3 of the way from x = 2 to x = 3.
    const struct {
        walk_samples samples;
        const char *name;
    } cases[] = {
        {{i16.data(), sample_kind::i16, -2.0}, "int16"},
        {{i8.data(), sample_kind::i8, -2.0}, "int8"},
        {{u16.data(), sample_kind::u16, 1023.0}, "uint16"},
        {{u8.data(), sample_kind::u8, 123.0}, "uint8"},
        {{f32.data(), sample_kind::f32, -2.0}, "float32"},
        {{f64.data(), sample_kind::f64, -2.0}, "float64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        surface_mesh mesh;
        surface_counts counts;
        ASSERT_EQ(extract_cube_mesh(c.samples, n, n, n, mesh_extraction{}, &mesh, &counts),
                  mesh_status::ok);
        ASSERT_EQ(mesh.triangle_count(), 2u * (n - 1) * (n - 1));
        for (size_t v = 0; v < mesh.vertex_count(); ++v)
            EXPECT_FLOAT_EQ(mesh.positions[3 * v], 2.3f);
    }
    // A sample that is not a number counts as below; its edges' vertices stay
    // at their midpoints.
    std::vector<float> holed = f32;
    holed[2] = NAN;  // x = 2 of row 0: the edge to x = 3 crosses
    surface_mesh with_nan;
    surface_counts counts;
    ASSERT_EQ(extract_cube_mesh(walk_samples{holed.data(), sample_kind::f32, -2.0}, n, n, n,
                                mesh_extraction{}, &with_nan, &counts),
              mesh_status::ok);
    for (float p : with_nan.positions) EXPECT_TRUE(std::isfinite(p));
    // A sample equal to the level counts as below, and no vertex sits on it.
    surface_mesh mesh;
    ASSERT_EQ(extract_cube_mesh(walk_samples{u8.data(), sample_kind::u8, 120.0}, n, n, n,
                                mesh_extraction{}, &mesh, &counts),
              mesh_status::ok);
    for (size_t v = 0; v < mesh.vertex_count(); ++v)
        EXPECT_FLOAT_EQ(mesh.positions[3 * v], 2 + 1.0f / 1024);
}

// Every level's counts from one walk are those of a walk at that level alone
// (the viewer's tetrahedra) and of the mesh marching cubes makes there, on
// noise, which crosses every level in many patterns, at sizes that leave
// partial words of x and z.
TEST(CubeMesh, OneWalkCountsEveryLevelAsEachAlone) {
    // Shapes across the walk's boxes: 64 planes of x and 64 rows of y each,
    // with one plane or row over, and z past one word.
    const int shapes[][3] = {{70, 9, 67}, {65, 66, 3}, {129, 130, 4}};
    for (const auto &shape : shapes) {
        const int nx = shape[0], ny = shape[1], nz = shape[2];
        SCOPED_TRACE(std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz));
        std::vector<unsigned char> voxels(size_t(nx) * ny * nz);
        uint32_t seed = 12345;
        for (unsigned char &v : voxels) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<unsigned char>(seed >> 24);
        }
        const std::vector<unsigned char> levels = {200, 0, 128, 3, 128, 254, 77, 90, 91, 150};
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            isosurface_walk walk;
            const auto counts = walk.count_levels(voxels.data(), nx, ny, nz, levels, threads);
            ASSERT_EQ(counts.size(), levels.size());
            for (size_t i = 0; i < levels.size(); ++i) {
                SCOPED_TRACE(int(levels[i]));
                EXPECT_EQ(counts[i].own, walk.count(voxels.data(), nx, ny, nz, levels[i], threads));
                surface_mesh mesh;
                surface_counts found;
                ASSERT_EQ(
                    extract_cube_mesh(walk_samples{voxels.data(), sample_kind::u8, levels[i] + 0.5},
                                      nx, ny, nz, mesh_extraction{}, &mesh, &found),
                    mesh_status::ok);
                EXPECT_EQ(counts[i].other, static_cast<long long>(mesh.triangle_count()));
                EXPECT_GT(counts[i].other, 0);
            }
        }
    }
}

}  // namespace
