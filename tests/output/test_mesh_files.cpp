// The mesh files: the welded mesh's writers, and STL written as the surface
// is walked, each against the other and against the mesh they both come from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/mesh_files.h"
#include "output/streamed_stl.h"
#include "shapes/volume_shapes.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"
#include "surface/tetra_stream.h"

namespace {

// Gives the welded mesh in voxel units, with the default extraction settings. The checks are
// EXPECTs, since ASSERT cannot be used in a function that returns a value; after a failure the
// mesh is still returned.
surface_mesh Extract(const shape_volume &v, int iso) {
    surface_mesh mesh;
    surface_counts counts;
    EXPECT_EQ(extract_tetra_mesh(v.voxels.data(), v.nx, v.ny, v.nz, static_cast<unsigned char>(iso),
                                 mesh_extraction{}, &mesh, &counts),
              mesh_status::ok);
    EXPECT_EQ(counts.triangles, static_cast<long long>(mesh.triangle_count()));
    return mesh;
}

// Reads from byte 0 wherever the stream stands, and leaves it at the end of the file. The loop
// stops at the first fread that returns nothing.
std::string Contents(std::FILE *f) {
    std::string bytes;
    std::rewind(f);
    char piece[1 << 16];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) bytes.append(piece, n);
    return bytes;
}

// A temporary file and the writer of it.
struct TempOutput {
    // f must stay declared above out: members are initialised in that order, and out takes its
    // descriptor from f. The file tmpfile makes is removed when it is closed.
    std::FILE *f = std::tmpfile();
    output_writer out{fileno(f)};
    ~TempOutput() { std::fclose(f); }
    std::string contents() const { return Contents(f); }
};

}  // namespace

// The surface written straight to STL is the mesh's file: the same faces in
// the same order, the same counts and box, on any number of threads.  In voxel
// units every byte is the same; scaled, the corners are, and each normal is
// the face's exact one where the mesh's file takes it from rounded corners.
TEST(SurfaceStl, EveryThreadCountWritesTheWeldedMeshsFile) {
    // The last writes files of several MB, written in pieces that begin and
    // end within faces.
    const shape_volume volumes[] = {make_noise(37, 40, 29, 42, 5), make_sphere(30, 31, 29, 10),
                                    make_random(70, 3, 130, 41), make_random(2, 2, 2, 43),
                                    make_noise(100, 90, 80, 44, 3)};
    // The unscaled pass goes through the same placement calls with scale 1 and offset 0, which
    // leave the coordinates as they are.
    const double unit[3] = {1, 1, 1}, none[3] = {0, 0, 0};
    const double sizes[3] = {0.5, 2, 1.5}, origin[3] = {-90.25, 1, 7};
    for (const shape_volume &v : volumes) {
        for (bool scaled : {false, true}) {
            SCOPED_TRACE(std::to_string(v.nx) + "x" + std::to_string(v.ny) + "x" +
                         std::to_string(v.nz) + (scaled ? ", scaled" : ""));
            // Extracted afresh for each pass, because transform_positions below changes the mesh
            // in place.
            surface_mesh mesh = Extract(v, 128);
            ASSERT_GT(mesh.triangle_count(), 0u);
            // Only the last volume is 100 wide. At 50 bytes a face, 200000 faces make a file of 10
            // MB.
            if (v.nx == 100) {
                ASSERT_GT(mesh.triangle_count(), 200000u) << "not several MB";
            }
            const uint64_t open = count_boundary_edges(mesh);
            transform_positions(&mesh, scaled ? sizes : unit, scaled ? origin : none);
            std::string expected;
            {
                TempOutput t;
                ASSERT_TRUE(write_mesh(t.out, mesh_format::stl, mesh, nullptr, "test"));
                expected = t.contents();
            }
            // Taken after the mesh is placed, as the streamed walk reports its box in placed
            // coordinates too.
            const bounds box = bounding_box(mesh);

            for (int threads : {1, 3, 7}) {
                tetra_placement placement;
                // The walk gets the placement as it starts and applies it itself, whereas the mesh
                // above was moved after its extraction.
                std::copy(scaled ? sizes : unit, (scaled ? sizes : unit) + 3, placement.scale);
                std::copy(scaled ? origin : none, (scaled ? origin : none) + 3, placement.offset);
                TempOutput t;
                streamed_stl stl(t.out, "test");
                const surface_counts r = stream_tetra_faces(v.voxels.data(), v.nx, v.ny, v.nz, 128,
                                                            placement, threads, stl.tetra());
                // finish() comes before the file is read back, and its result tells whether the
                // writing succeeded.
                ASSERT_TRUE(stl.finish());
                const std::string written = t.contents();
                EXPECT_EQ(r.triangles, static_cast<long long>(mesh.triangle_count()));
                EXPECT_EQ(r.vertices, mesh.vertex_count());
                EXPECT_EQ(r.open_edges, open);
                for (int a = 0; a < 3; ++a) {
                    EXPECT_EQ(r.box.lo[a], box.lo[a]);
                    EXPECT_EQ(r.box.hi[a], box.hi[a]);
                }
                // The writer's own end has to agree with the file's real length.
                ASSERT_EQ(t.out.end(), written.size());
                if (!scaled) {
                    // EXPECT_TRUE over a plain comparison keeps a failure from printing two
                    // strings of several MB.
                    EXPECT_TRUE(written == expected) << "threads " << threads;
                    continue;
                }
                ASSERT_EQ(written.size(), expected.size());
                // A binary STL begins with 80 bytes of header and a 4-byte face count, 84 bytes in
                // all, and these must match exactly even when scaled.
                EXPECT_EQ(written.compare(0, 84, expected, 0, 84), 0);
                for (size_t at = 84; at < written.size(); at += 50) {
                    // A face is 50 bytes: 12 of normal, 36 of corners and 2 of attributes.
                    // Skipping the normal leaves 38 bytes that must be identical. The sizes were
                    // checked above, so both strings hold the whole face.
                    ASSERT_EQ(written.compare(at + 12, 38, expected, at + 12, 38), 0)
                        << "face " << (at - 84) / 50;
                    float n[3], m[3];
                    // Copied out rather than read through a float pointer, because faces are not
                    // aligned: the second begins at byte 134, which is no multiple of 4.
                    std::memcpy(n, &written[at], 12);
                    std::memcpy(m, &expected[at], 12);
                    for (int a = 0; a < 3; ++a) ASSERT_NEAR(n[a], m[a], 1e-6);
                }
            }
        }
    }
}

// Marching cubes' surface written straight to STL is the file of its welded
// mesh, placed: every byte, and the same counts and box, for samples of any
// kind, placed in any frame (a mirroring one reverses the winding), on any
// number of threads.
TEST(SurfaceStl, CubeSurfacesOnEveryThreadCountWriteTheirWeldedMeshsFile) {
    const shape_volume noise = make_noise(100, 90, 80, 44, 3), sphere = make_sphere(30, 31, 29, 10),
                       random = make_random(70, 3, 130, 41), cube = make_random(2, 2, 2, 43),
                       high = make_sphere(20, 20, 150, 9);
    // Signed samples about 0, and floats some of which are not numbers.
    const shape_volume mixed = make_random(23, 19, 31, 45);
    std::vector<int16_t> i16;
    std::vector<float> f32;
    // The int16 samples are multiples of 40 from -5120 to 5080, and the threshold of -300 falls
    // between -320 (voxel 120) and -280 (voxel 121). The float threshold of 18.25 falls between
    // 127 / 7 = 18.14 and 128 / 7 = 18.29. No sample equals its threshold. Every 17th float is a
    // NaN, starting with the first.
    for (size_t i = 0; i < mixed.voxels.size(); ++i) {
        i16.push_back(static_cast<int16_t>(40 * (mixed.voxels[i] - 128)));
        f32.push_back(i % 17 == 0 ? NAN : mixed.voxels[i] / 7.0f);
    }
    // The entries hold pointers into the volumes and vectors above, which must therefore outlive
    // the table and not grow after this point.
    const struct {
        const char *name;
        walk_samples samples;
        int dims[3];
    } volumes[] = {
        {"noise, several MB", {noise.voxels.data(), sample_kind::u8, 128}, {100, 90, 80}},
        {"sphere", {sphere.voxels.data(), sample_kind::u8, 128}, {30, 31, 29}},
        {"random", {random.voxels.data(), sample_kind::u8, 128}, {70, 3, 130}},
        {"one cell", {cube.voxels.data(), sample_kind::u8, 128}, {2, 2, 2}},
        // Its first band has no face: the file's header comes later.
        {"a sphere past the first band", {high.voxels.data(), sample_kind::u8, 128}, {20, 20, 150}},
        {"int16", {i16.data(), sample_kind::i16, -300}, {23, 19, 31}},
        {"float32 with NaNs", {f32.data(), sample_kind::f32, 18.25}, {23, 19, 31}},
    };
    // Each row gives one output coordinate: three factors for x, y and z, then an offset. The
    // oblique frame turns about z, as 0.6^2 + 0.8^2 = 1, and stretches z by 1.25. The mirrored one
    // has determinant -0.75, and the negative sign is what reverses the winding.
    const struct {
        const char *name;
        double m[3][4];
    } frames[] = {
        {"voxel units", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
        {"scaled", {{0.5, 0, 0, -90.25}, {0, 2, 0, 1}, {0, 0, 1.5, 7}}},
        {"oblique", {{0.6, -0.8, 0, 3}, {0.8, 0.6, 0, -2}, {0, 0, 1.25, 0.5}}},
        {"mirrored", {{-0.75, 0, 0, 12}, {0, 1, 0, 0}, {0, 0.1, 1, -4}}},
    };
    // The faces of a file, each one's 50 bytes, sorted: what the order of
    // the walk leaves alone.
    auto faces = [](const std::string &stl) {
        std::vector<std::string> out;
        for (size_t at = 84; at + 50 <= stl.size(); at += 50) out.push_back(stl.substr(at, 50));
        // Sorting keeps duplicates, so two files compare equal only if each face occurs equally
        // often in both.
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const auto &v : volumes) {
        for (const auto &frame : frames) {
            std::string unbanded;
            surface_counts unbanded_counts;
            // The pass without bands must come first: it fills unbanded and unbanded_counts, which
            // the pass with bands is compared with.
            for (bool bands : {false, true}) {
                SCOPED_TRACE(std::string(v.name) + ", " + frame.name + (bands ? ", in bands" : ""));
                surface_mesh mesh;
                surface_counts whole;
                mesh_extraction welding;
                welding.bands = bands;
                ASSERT_EQ(extract_cube_mesh(v.samples, v.dims[0], v.dims[1], v.dims[2], welding,
                                            &mesh, &whole),
                          mesh_status::ok);
                // Without this, a volume that gave no surface would let the comparisons below pass
                // on empty files.
                ASSERT_GT(whole.triangles, 0);
                place_positions(&mesh, frame.m);
                std::string expected;
                {
                    TempOutput t;
                    ASSERT_TRUE(write_mesh(t.out, mesh_format::stl, mesh, nullptr, "test"));
                    expected = t.contents();
                }
                // In bands, the same faces and vertices, walked in another order.
                if (!bands) {
                    unbanded = expected;
                    unbanded_counts = whole;
                } else {
                    EXPECT_EQ(whole.vertices, unbanded_counts.vertices);
                    EXPECT_EQ(whole.open_edges, unbanded_counts.open_edges);
                    EXPECT_EQ(whole.above, unbanded_counts.above);
                    // The first 84 bytes include the face count, so this also checks that both
                    // walks found the same number of faces.
                    EXPECT_EQ(expected.compare(0, 84, unbanded, 0, 84), 0);
                    EXPECT_TRUE(faces(expected) == faces(unbanded));
                    // Checks the banded walk's own counts against the welded mesh: a vertex shared
                    // by two bands must be there once, or the vertex count rises and false open
                    // edges appear along the seam.
                    EXPECT_EQ(mesh.vertex_count(), whole.vertices);
                    EXPECT_EQ(count_boundary_edges(mesh), whole.open_edges);
                }
                if (v.dims[0] == 100) {
                    // 8 MB is 8388608 bytes, so the file holds at least 167771 faces.
                    ASSERT_GT(expected.size(), size_t(8) << 20) << "not several MB";
                }
                const bounds box = bounding_box(mesh);
                for (int threads : {1, 3, 7}) {
                    SCOPED_TRACE(threads);
                    mesh_extraction extraction;
                    extraction.threads = threads;
                    extraction.bands = bands;
                    // One band held at a time, on 3 threads: the same bytes; on
                    // 7, read a band at a time too, into memory of its own.
                    if (bands && threads >= 3) extraction.band_bytes = 1;
                    // Declared outside the callback because the samples it returns point into this
                    // buffer. Each call overwrites the planes of the one before, so the walk may
                    // use only the step it asked for last.
                    std::vector<char> step;
                    const size_t plane_bytes =
                        size_t(v.dims[0]) * size_t(v.dims[1]) * sample_kind_bytes(v.samples.kind);
                    if (bands && threads == 7) {
                        // Copies just the planes asked for and sets first_plane, so that data is
                        // taken to begin at that plane and not at plane 0. For the int16 volume a
                        // plane is 23 * 19 * 2 = 874 bytes, so plane 10 begins at byte 8740.
                        extraction.planes_of = [&](int first, int planes) {
                            const char *from = static_cast<const char *>(v.samples.data);
                            step.assign(from + first * plane_bytes,
                                        from + (first + planes) * plane_bytes);
                            walk_samples own = v.samples;
                            own.data = step.data();
                            own.first_plane = first;
                            return own;
                        };
                    }
                    TempOutput t;
                    streamed_stl stl(t.out, "test");
                    const surface_counts r =
                        stream_cube_mesh(v.samples, v.dims[0], v.dims[1], v.dims[2], frame.m,
                                         extraction, stl.cubes());
                    ASSERT_TRUE(stl.finish());
                    const std::string written = t.contents();
                    EXPECT_TRUE(written == expected);
                    // The writer's end is compared with the expected length even where the
                    // contents already differ.
                    EXPECT_EQ(t.out.end(), expected.size());
                    EXPECT_EQ(r.triangles, whole.triangles);
                    EXPECT_EQ(r.vertices, mesh.vertex_count());
                    EXPECT_EQ(r.open_edges, whole.open_edges);
                    EXPECT_EQ(r.above, whole.above);
                    for (int a = 0; a < 3; ++a) {
                        EXPECT_EQ(r.box.lo[a], box.lo[a]);
                        EXPECT_EQ(r.box.hi[a], box.hi[a]);
                    }
                }
                // Shares of the bands, as processes write them into one file,
                // each counted first, written last share first: the same bytes.
                const int n = isosurface_walk::band_count(v.dims[2]);
                // Each number is the band where a share begins; the share ends where the next
                // begins, and the last one at n. The second list starts with 0, 0, which makes its
                // first share empty, and leaves one band to its last. With a single band n / 2 is
                // 0, so the first list has an empty share as well.
                for (const std::vector<int> &begins :
                     {std::vector<int>{0, n / 2}, std::vector<int>{0, 0, n - 1}}) {
                    // Shares are ranges of bands, so the pass without bands has nothing to test
                    // here.
                    if (!bands) break;
                    mesh_extraction extraction;
                    extraction.threads = 2;
                    extraction.bands = true;
                    // A running total: first[p] is the number of faces in the shares before p, and
                    // the last entry is the total. Shares of 5, 0 and 7 faces would give 0, 5, 5,
                    // 12.
                    std::vector<long long> first{0};
                    for (size_t p = 0; p < begins.size(); ++p) {
                        extraction.band_begin = begins[p];
                        extraction.band_end = p + 1 < begins.size() ? begins[p + 1] : n;
                        // Counting takes no frame, since placing the surface moves its corners but
                        // adds or removes no face.
                        first.push_back(first.back() + count_cube_mesh(v.samples, v.dims[0],
                                                                       v.dims[1], v.dims[2],
                                                                       extraction)
                                                           .triangles);
                    }
                    // The shares must add up to the whole surface; otherwise the places worked out
                    // from first would leave gaps or overlap.
                    ASSERT_EQ(first.back(), whole.triangles);
                    TempOutput t;
                    uint64_t vertices = 0;
                    // The test comes before the decrement, so the body sees size - 1 down to 0 and
                    // the unsigned index is never used after wrapping. Going backwards shows that
                    // a share's place depends on first alone and not on what is already in the
                    // file.
                    for (size_t p = begins.size(); p-- > 0;) {
                        extraction.band_begin = begins[p];
                        extraction.band_end = p + 1 < begins.size() ? begins[p + 1] : n;
                        // A share needs the number of faces before it and the total. Its faces
                        // belong at byte 84 + 50 * first[p], and the header's count is that of the
                        // whole file, not of the share.
                        streamed_stl stl(t.out, "test", stl_share{first[p], whole.triangles});
                        // Only the share's planes, as its process holds them.
                        walk_samples own = v.samples;
                        // Band b begins at plane b * kBandCells. The minimum keeps the plane
                        // inside the volume, whose last one is dims[2] - 1.
                        own.first_plane =
                            std::min(isosurface_walk::kBandCells * begins[p], v.dims[2] - 1);
                        // The pointer moves on by as many planes as first_plane says. The two must
                        // change together, or the walk would take one plane's samples for
                        // another's.
                        own.data = static_cast<const char *>(v.samples.data) +
                                   size_t(own.first_plane) * size_t(v.dims[0]) * size_t(v.dims[1]) *
                                       sample_kind_bytes(v.samples.kind);
                        vertices += stream_cube_mesh(own, v.dims[0], v.dims[1], v.dims[2], frame.m,
                                                     extraction, stl.cubes())
                                        .vertices;
                        ASSERT_TRUE(stl.finish());
                    }
                    EXPECT_TRUE(t.contents() == expected) << begins.size();
                    // The sum matches only if a vertex on the border of two shares is counted by
                    // one of them and not by both.
                    EXPECT_EQ(vertices, whole.vertices);
                }
            }
        }
    }
}

// A PLY file of several MB holds the mesh's vertices, normals and faces as
// they are in memory, however its pieces were written.
TEST(MeshFiles, ALargePlyHoldsTheMeshAsItIs) {
    const surface_mesh mesh = Extract(make_noise(100, 90, 80, 44, 3), 128);
    ASSERT_GT(mesh.vertex_count(), 100000u);
    std::vector<float> normals(mesh.positions.size());
    // Made-up values from -3 to 3 rather than unit normals: a writer that computed or normalised
    // them itself would be caught.
    for (size_t i = 0; i < normals.size(); ++i) normals[i] = static_cast<float>(i % 7) - 3;
    const std::vector<float> *without = nullptr, *with = &normals;
    for (const std::vector<float> *n : {without, with}) {
        SCOPED_TRACE(n ? "with normals" : "without normals");
        TempOutput file;
        ASSERT_TRUE(write_mesh(file.out, mesh_format::ply, mesh, n, "test", 3));
        const std::string written = file.contents();
        // The body starts after the 11 characters of "end_header" and its newline.
        const size_t body = written.find("end_header\n") + 11;
        std::string expected;
        for (size_t v = 0; v < mesh.vertex_count(); ++v) {
            // The floats are compared as raw memory. Each vertex takes 12 bytes, or 24 with its
            // normal, which follows its own position and not all the positions.
            expected.append(reinterpret_cast<const char *>(&mesh.positions[3 * v]), 12);
            if (n) expected.append(reinterpret_cast<const char *>(&normals[3 * v]), 12);
        }
        for (size_t t = 0; t < mesh.triangle_count(); ++t) {
            // A face is 13 bytes: one byte with the number of corners, then three 4-byte indices.
            expected.push_back(3);
            expected.append(reinterpret_cast<const char *>(&mesh.indices[3 * t]), 12);
        }
        EXPECT_TRUE(written.compare(body, std::string::npos, expected) == 0);
    }
}

// An empty surface writes nothing; a failing write is reported with its cause.
TEST(SurfaceStl, EmptySurfacesAndFailingWrites) {
    const shape_volume ball = make_sphere(20, 20, 20, 7);
    const double unit[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    // No 8-bit sample can be more than 255, so at this threshold nothing lies above the surface
    // and no face arises.
    const walk_samples above_all{ball.voxels.data(), sample_kind::u8, 255};
    for (bool cubes : {false, true}) {
        SCOPED_TRACE(cubes ? "cubes" : "viewer");
        TempOutput t;
        streamed_stl stl(t.out, "test");
        const surface_counts r =
            cubes ? stream_cube_mesh(above_all, 20, 20, 20, unit, mesh_extraction{}, stl.cubes())
                  : stream_tetra_faces(ball.voxels.data(), 20, 20, 20, 255, tetra_placement{}, 1,
                                       stl.tetra());
        // An empty surface is a success with nothing in the file, not even a header. A caller who
        // needs to know the difference has to ask written(), as finish() returns true here.
        EXPECT_TRUE(stl.finish());
        EXPECT_FALSE(stl.written());
        EXPECT_EQ(r.triangles, 0);
        EXPECT_EQ(t.out.end(), 0u);
        EXPECT_TRUE(t.contents().empty());
    }

    const walk_samples at_128{ball.voxels.data(), sample_kind::u8, 128};
    for (bool cubes : {false, true}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(cubes ? "cubes" : "viewer") + ", threads " +
                         std::to_string(threads));
            // On Linux /dev/full opens normally and fails each write with ENOSPC, so the error
            // first shows while the surface is being written.
            const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            output_writer full(fd);
            streamed_stl stl(full, "test");
            mesh_extraction extraction;
            extraction.threads = threads;
            if (cubes) {
                stream_cube_mesh(at_128, 20, 20, 20, unit, extraction, stl.cubes());
            } else {
                stream_tetra_faces(ball.voxels.data(), 20, 20, 20, 128, tetra_placement{}, threads,
                                   stl.tetra());
            }
            // Cleared after the walk, during which the writes may already have failed. The ENOSPC
            // checked below must therefore be set by finish() itself, which has to keep the cause
            // of an earlier failure.
            errno = 0;
            EXPECT_FALSE(stl.finish());
            EXPECT_EQ(errno, ENOSPC);
            ::close(fd);
        }
    }
}
