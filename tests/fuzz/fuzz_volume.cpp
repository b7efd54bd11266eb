// libFuzzer target: arbitrary bytes as a volume file, through the real loader
// and, when they load, the real isosurface, point and cube fills and the
// exporter's mesh of the same surface.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "main.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"
#include "volume.h"

namespace {

// Large enough for every path of the fills, small enough for fast executions.
constexpr size_t kMaxVoxels = size_t(1) << 16;

// The mesh is checked on volumes up to this size only: the checks walk every
// index, and the fuzzer's instrumentation of each comparison would slow it
// many times over on the large ones.
constexpr size_t kMaxMeshVoxels = size_t(1) << 10;

// The exporter's mesh of the loaded volume at `isovalue`, checked against the
// isosurface fill that just ran.
void CheckMesh() {
    mesh_extraction options;
    options.threads = 2;
    surface_mesh mesh;
    surface_counts counts;
    if (extract_tetra_mesh(volume, nx, ny, nz, isovalue, options, &mesh, &counts) !=
            mesh_status::ok ||
        counts.triangles != (num_vertices_in_array + num_vertices_dropped) / 3 ||
        mesh.triangle_count() != static_cast<size_t>(counts.triangles) ||
        counts.vertices != mesh.vertex_count()) {
        std::abort();
    }
    for (uint32_t index : mesh.indices) {
        if (index >= mesh.vertex_count()) std::abort();
    }
    const float lo[3] = {0, 0, 0};
    const float hi[3] = {float(nx - 1), float(ny - 1), float(nz - 1)};
    const uint64_t open = count_boundary_edges(mesh);
    if (count_edges_on_box(mesh, lo, hi) != open || counts.open_edges != open) std::abort();
    keep_largest_component(&mesh);
    for (uint32_t index : mesh.indices) {
        if (index >= mesh.vertex_count()) std::abort();
    }

    // Marching cubes' mesh of the same bytes: every index a vertex, every
    // vertex inside the volume, manifold, open exactly along its sides.
    surface_mesh cubes;
    surface_counts cube_counts;
    if (extract_cube_mesh(walk_samples{volume, sample_kind::u8, isovalue + 0.5}, nx, ny, nz,
                          options, &cubes, &cube_counts) != mesh_status::ok ||
        cubes.triangle_count() != static_cast<size_t>(cube_counts.triangles)) {
        std::abort();
    }
    for (uint32_t index : cubes.indices) {
        if (index >= cubes.vertex_count()) std::abort();
    }
    for (size_t v = 0; v < cubes.vertex_count(); ++v) {
        for (int a = 0; a < 3; ++a) {
            const float p = cubes.positions[3 * v + a];
            if (!(p >= lo[a] && p <= hi[a])) std::abort();
        }
    }
    const edge_census census = take_edge_census(cubes);
    if (!census.manifold() || census.open != cube_counts.open_edges ||
        count_edges_on_box(cubes, lo, hi) != cube_counts.open_edges) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The fills print their triangle counts.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::FILE *f = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "rb")
                            : std::fopen("/dev/null", "rb");
    if (f == nullptr) return 0;
    volume_data v;
    const load_status status = parse_volume(f, kMaxVoxels, nullptr, &v);
    std::fclose(f);
    if (status != load_status::loaded && status != load_status::short_data) {
        if (v.voxels != nullptr) std::abort();  // failures own nothing
        return 0;
    }
    set_volume(v);
    // Settings from the input's last bytes, so the fuzzer steers them too.
    isovalue = size > 0 ? data[size - 1] : 0;
    epsilon = size > 1 ? data[size - 2] % 8 : 0;
    ClearArrays();
    FillArrayWithIsosurface();
    if (num_vertices_in_array % 3 != 0) std::abort();

    // The mesh of the same surface, on two threads: the viewer's count, every
    // index a vertex, open exactly along the volume's sides.
    if (static_cast<size_t>(nx) * ny * nz <= kMaxMeshVoxels) CheckMesh();
    ClearArrays();
    FillArrayWithPoints();
    ClearArrays();
    FillArrayWithCubes();
    if (num_vertices_in_array % 24 != 0 && num_vertices_dropped == 0) std::abort();
    free_volume();
    return 0;
}
