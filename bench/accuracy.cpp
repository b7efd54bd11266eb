// How close the exported surface lies to the true one, against
// vtkFlyingEdges3D on the same samples: a sphere and a torus sampled as smooth
// ramps (128 on the surface, rising 16 per millimetre inside), as floats and as
// rounded bytes, on cubic voxels of 1 mm and on voxels of 0.5 x 1 x 2 mm.  The
// bytes' level lies halfway between two bytes, as voxsurf-mesh takes a volume
// file's, and their true surface is the ramp's at that level.  Prints a table:
// RMS and largest distance to the true surface in mm, and triangles, for each.
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"

namespace {

const double kCentre[3] = {31.3, 30.1, 32.7};

struct Field {
    const char *name;
    std::function<double(double, double, double)> depth;  // mm inside the surface
};

const Field kFields[] = {
    {"sphere",
     [](double x, double y, double z) {
         return 20 - std::hypot(x - kCentre[0], y - kCentre[1], z - kCentre[2]);
     }},
    {"torus",
     [](double x, double y, double z) {
         return 7 - std::hypot(std::hypot(x - kCentre[0], y - kCentre[1]) - 18, z - kCentre[2]);
     }},
};

struct Stats {
    double rms = 0, worst = 0;
    long long triangles = 0;
};

// Distances of `points` (x, y, z in mm) to the level set `depth` = `at`.
Stats Measure(const Field &f, const std::vector<double> &points, double at, long long triangles) {
    Stats s;
    s.triangles = triangles;
    double sum = 0;
    const size_t n = points.size() / 3;
    for (size_t v = 0; v < n; ++v) {
        const double d =
            std::fabs(f.depth(points[3 * v], points[3 * v + 1], points[3 * v + 2]) - at);
        sum += d * d;
        s.worst = std::max(s.worst, d);
    }
    s.rms = std::sqrt(sum / n);
    return s;
}

}  // namespace

int main() {
    std::printf("%-7s %-6s %-11s | %-28s | %-28s | %s\n", "field", "type", "spacing mm",
                "voxsurf-mesh RMS / max / tris", "flying edges RMS / max / tris", "RMS ratio");
    for (const Field &f : kFields) {
        for (bool bytes : {false, true}) {
            for (const auto &spacing : {std::vector<double>{1, 1, 1}, {0.5, 1, 2}}) {
                int dims[3];
                for (int a = 0; a < 3; ++a) dims[a] = static_cast<int>(64 / spacing[a]);
                const size_t count = size_t(dims[0]) * dims[1] * dims[2];
                std::vector<float> floats(count);
                std::vector<unsigned char> codes(count);
                size_t i = 0;
                for (int z = 0; z < dims[2]; ++z) {
                    for (int y = 0; y < dims[1]; ++y) {
                        for (int x = 0; x < dims[0]; ++x, ++i) {
                            const double v =
                                128 + 16 * f.depth(x * spacing[0], y * spacing[1], z * spacing[2]);
                            floats[i] = static_cast<float>(v);
                            codes[i] =
                                static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0)));
                        }
                    }
                }
                // Bytes: level 128 as a volume file's, 128.5 between bytes.
                const double level = bytes ? 128.5 : 128;
                const walk_samples samples =
                    bytes ? walk_samples{codes.data(), sample_kind::u8, level}
                          : walk_samples{floats.data(), sample_kind::f32, level};
                surface_mesh mesh;
                surface_counts counts;
                mesh_extraction options;
                extract_cube_mesh(samples, dims[0], dims[1], dims[2], options, &mesh, &counts);
                const double offset[3] = {0, 0, 0};
                transform_positions(&mesh, spacing.data(), offset);
                const std::vector<double> ours(mesh.positions.begin(), mesh.positions.end());
                const double at = (level - 128) / 16;
                const Stats a = Measure(f, ours, at, counts.triangles);

                vtkNew<vtkImageData> image;
                image->SetDimensions(dims);
                image->SetSpacing(spacing[0], spacing[1], spacing[2]);
                image->AllocateScalars(bytes ? VTK_UNSIGNED_CHAR : VTK_FLOAT, 1);
                std::memcpy(image->GetScalarPointer(),
                            bytes ? static_cast<const void *>(codes.data())
                                  : static_cast<const void *>(floats.data()),
                            count * (bytes ? 1 : sizeof(float)));
                vtkNew<vtkFlyingEdges3D> fe;
                fe->SetInputData(image);
                fe->SetValue(0, level);
                fe->ComputeNormalsOff();
                fe->ComputeGradientsOff();
                fe->ComputeScalarsOff();
                fe->Update();
                vtkPolyData *out = fe->GetOutput();
                std::vector<double> theirs(3 * size_t(out->GetNumberOfPoints()));
                for (vtkIdType p = 0; p < out->GetNumberOfPoints(); ++p)
                    out->GetPoints()->GetPoint(p, &theirs[3 * size_t(p)]);
                const Stats b = Measure(f, theirs, at, out->GetNumberOfCells());
                std::printf("%-7s %-6s %-11s | %8.5f %8.5f %10lld | %8.5f %8.5f %10lld | %.3f\n",
                            f.name, bytes ? "uint8" : "float",
                            spacing[0] == 1 ? "1 x 1 x 1" : "0.5 x 1 x 2", a.rms, a.worst,
                            a.triangles, b.rms, b.worst, b.triangles, a.rms / b.rms);
            }
        }
    }
    return 0;
}
