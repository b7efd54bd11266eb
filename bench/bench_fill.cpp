// Benchmarks of the array fills and the loader on real scans and synthetic volumes,
// with the plain specified loop (and VTK's extractors, when built with them) as peers.
//
// Real scans are read from $VOXSURF_BENCH_DATA (scripts/bench converts them
// there); missing ones are skipped.  The table goes to standard error, since the
// fills print their own lines on standard output, which is silenced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main.h"
#include "output/mesh_files.h"
#include "output/streamed_stl.h"
#include "shapes/volume_shapes.h"
#include "support/reference.h"
#include "surface/isosurface_walk.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"
#include "util/parallel.h"
#include "volume.h"

#ifdef VOXSURF_BENCH_VTK
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPLYWriter.h>
#include <vtkPolyData.h>
#include <vtkSMPTools.h>
#include <vtkSTLWriter.h>
#endif

namespace {

// Times the surface fills, the mesh extraction and the exports on a few volumes and prints how
// they compare. The main function registers one benchmark per operation, subject and isovalue;
// each then brings its subject into the shared volume globals, runs its timed loop and attaches
// rates worked out from those same globals. A reporter keeps the times under the benchmarks' full
// names, and the closing tables find their peers by rebuilding those names, so names and lookups
// must change together. Because the volume, isovalue and arrays are global, the cases depend on
// running one after another.
struct Subject {
    std::string name;
    std::string file;                  // a volume file in the data folder, or
    shape_volume (*make)() = nullptr;  // a synthetic volume
    // Each value gets its own set of benchmarks. The fills narrow it to unsigned char, so it has
    // to lie in 0 to 255.
    std::vector<int> isos;
};

shape_volume Sphere256() { return make_sphere(256, 256, 256, 0.35 * 256); }
shape_volume Noise256() { return make_noise(256, 256, 256, 1, 16); }

// Set once in main before anything runs. The export benchmarks also write their temporary files
// here, so the folder must be writable.
std::string data_dir;
// Whatever replaces the volume globals has to update this too, or Load will skip a load it needed
// to do.
std::string loaded;  // name of the subject in the volume globals

// Opens the file for reading, so one that is there but unreadable counts as missing as well.
bool Exists(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// Puts the subject into the volume globals, as the viewer has it after loading.
void Load(const Subject &s) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count; this keeps those calls, and later cases on the same subject, from loading again.
    if (loaded == s.name) return;
    free_volume();
    if (!s.file.empty()) {
        read_volume((data_dir + "/" + s.file).c_str());
    } else {
        shape_volume v = s.make();
        // The shape's own buffer dies with v at the end of this block, so the voxels are copied
        // into memory that outlives it.
        volume = static_cast<unsigned char *>(std::malloc(v.voxels.size()));
        std::memcpy(volume, v.voxels.data(), v.voxels.size());
        nx = v.nx;
        ny = v.ny;
        nz = v.nz;
        // Resets the spacing, which a volume file loaded earlier may have left at other values.
        sizex = sizey = sizez = 1;
    }
    loaded = s.name;
}

// Takes the amounts for one iteration: the invariant-rate flag multiplies them by the iteration
// count before dividing by the time. Call it while the subject is still loaded, since the cell
// count comes from the globals.
void SetCounters(benchmark::State &state, double triangles, double out_bytes) {
    using benchmark::Counter;
    // Cells lie between samples, so each axis has one fewer: 256 samples a side give 255 * 255 *
    // 255 = 16,581,375 cells. Converting the first factor to double keeps the product out of int.
    const double cells = double(nx - 1) * (ny - 1) * (nz - 1);
    state.counters["cells/s"] = Counter(cells, Counter::kIsIterationInvariantRate);
    state.counters["tris/s"] = Counter(triangles, Counter::kIsIterationInvariantRate);
    state.counters["out_B/s"] = Counter(out_bytes, Counter::kIsIterationInvariantRate);
    // A plain value, not a rate. The reporter looks it up by this exact name, and main turns it
    // back into bytes for the floor column.
    state.counters["out_MB"] = out_bytes / 1e6;
}

void BenchFill(benchmark::State &state, const Subject *s, int iso) {
    Load(*s);
    isovalue = static_cast<unsigned char>(iso);
    for (auto _ : state) {
        // Clearing is inside the timed loop, so its cost is part of the reported fill time.
        ClearArrays();
        FillArrayWithIsosurface();
        benchmark::DoNotOptimize(vertices[0]);
    }
    // Dropped vertices count towards the triangles, since the work of finding them was done, but
    // not towards the bytes. A stored vertex takes 24 bytes: three floats of position and three of
    // normal.
    SetCounters(state, (num_vertices_in_array + num_vertices_dropped) / 3.0,
                num_vertices_in_array * 24.0);
}

// The same fill through the engine on every core.
void BenchFillThreads(benchmark::State &state, const Subject *s, int iso) {
    Load(*s);
    isovalue = static_cast<unsigned char>(iso);
    const int threads = available_cores();
    for (auto _ : state) {
        ClearArrays();
        GenerateIsosurfaceFast(threads);
        benchmark::DoNotOptimize(vertices[0]);
    }
    state.counters["threads"] = threads;
    SetCounters(state, (num_vertices_in_array + num_vertices_dropped) / 3.0,
                num_vertices_in_array * 24.0);
}

int AllCores() { return available_cores(); }

// Milliseconds that memset takes to write `bytes` bytes: the floor for
// producing output of that size, measured next to each case.
double MemsetMs(size_t bytes) {
    // Kept between calls and only ever grown. Growing fills the new bytes, so the pages are
    // already touched when timing starts; this is what makes it the warm floor.
    static std::vector<char> buffer;
    if (buffer.size() < bytes) buffer.resize(bytes, 1);
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        auto start = std::chrono::steady_clock::now();
        std::memset(buffer.data(), rep, bytes);
        // Makes the compiler treat the written bytes as read, so that it cannot drop the memset.
        benchmark::ClobberMemory();
        // The fastest of the five passes counts, which leaves out those slowed by other activity
        // on the machine.
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    }
    return best;
}

// The same into memory just allocated, as a new mesh is written: the pages are
// found and zeroed by the kernel on first touch.  The median of five.
double FreshMemsetMs(size_t bytes) {
    std::vector<double> ms;
    for (int rep = 0; rep < 5; ++rep) {
        // The clock covers the allocation and the release as well as the writing.
        auto start = std::chrono::steady_clock::now();
        char *fresh = static_cast<char *>(std::malloc(bytes));
        std::memset(fresh, rep, bytes);
        benchmark::DoNotOptimize(fresh);
        benchmark::ClobberMemory();
        std::free(fresh);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    // With five sorted times the index is 5 / 2 = 2, the third smallest.
    return ms[ms.size() / 2];
}

// The exporter's extraction: the welded, outward-wound mesh in memory.
void BenchMesh(benchmark::State &state, const Subject *s, int iso, int threads) {
    Load(*s);
    mesh_extraction options;
    options.threads = threads;
    // Lives across the iterations, unlike the mesh in BenchExport, which is built and destroyed in
    // each one.
    surface_mesh mesh;
    surface_counts counts;
    for (auto _ : state) {
        extract_tetra_mesh(volume, nx, ny, nz, static_cast<unsigned char>(iso), options, &mesh,
                           &counts);
    }
    const long long triangles = counts.triangles;
    // Counts 4 bytes per coordinate and per index: 3,000 coordinates and 6,000 indices make 36,000
    // bytes. The mesh left by the last iteration stands for all of them.
    const size_t bytes = mesh.positions.size() * 4 + mesh.indices.size() * 4;
    state.counters["threads"] = threads;
    // Both floors are measured after the loop, so they do not enter the benchmark's own time.
    state.counters["floor_ms"] = MemsetMs(bytes);
    state.counters["fresh_floor_ms"] = FreshMemsetMs(bytes);
    SetCounters(state, double(triangles), double(bytes));
}

// Each export writes a new file, as the exporter does: emptying the last one
// would be timed too, and costs more once its room was reserved.
void RemoveUntimed(benchmark::State &state, const std::string &path) {
    state.PauseTiming();
    // On the first iteration there may be no file yet; the failed removal is harmless and its
    // result is ignored.
    std::remove(path.c_str());
    state.ResumeTiming();
}

// What voxsurf-mesh does once the volume is loaded: extract (counting the open
// edges) and write the file (to the page cache; no flush to disk); STL
// straight from the walk.
void BenchExport(benchmark::State &state, const Subject *s, int iso, int threads,
                 mesh_format format) {
    Load(*s);
    const mesh_format_info &info = mesh_format_info_of(format);
    // The name depends on the format alone, so all subjects and thread counts share one file per
    // format. Two runs at once in the same folder would overwrite each other's output.
    const std::string path = data_dir + "/export" + info.extension;
    mesh_extraction options;
    options.threads = threads;
    long long triangles = 0, bytes = 0;
    for (auto _ : state) {
        RemoveUntimed(state, path);
        // A format that repeats the corners of each triangle needs no vertex numbering, so its
        // triangles can go out during the walk without a mesh in memory.
        if (!info.shares_vertices) {
            // Written as the surface is found, as voxsurf-mesh writes it.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            output_writer out(fd);
            streamed_stl stl(out, "benchmark");
            triangles = stream_tetra_faces(volume, nx, ny, nz, static_cast<unsigned char>(iso),
                                           tetra_placement{}, threads, stl.tetra())
                            .triangles;
            // Comes after the walk has handed over its last triangle and while the descriptor is
            // still open; the size is read only after it.
            stl.finish();
            ::close(fd);
            bytes = static_cast<long long>(out.end());
            continue;
        }
        // Declared inside the loop so that each iteration pays for allocating and freeing the
        // mesh, as a single export does.
        surface_mesh mesh;
        surface_counts counts;
        extract_tetra_mesh(volume, nx, ny, nz, static_cast<unsigned char>(iso), options, &mesh,
                           &counts);
        triangles = counts.triangles;
        // Marks the open-edge count as used, since counting those edges is part of the work being
        // timed.
        benchmark::DoNotOptimize(counts.open_edges);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        output_writer out(fd);
        write_mesh(out, format, mesh, nullptr, "benchmark", threads);
        bytes = static_cast<long long>(out.end());
        ::close(fd);
    }
    std::remove(path.c_str());
    state.counters["threads"] = threads;
    SetCounters(state, double(triangles), double(bytes));
}

// Supplies the "plain ms" column. The triangle count is the function's return value rather than a
// sum of array counters, while the bytes still cover just what the arrays hold.
void BenchCellByCell(benchmark::State &state, const Subject *s, int iso) {
    Load(*s);
    isovalue = static_cast<unsigned char>(iso);
    long long triangles = 0;
    for (auto _ : state) {
        ClearArrays();
        triangles = GenerateIsosurfaceCellByCell();
    }
    SetCounters(state, double(triangles), num_vertices_in_array * 24.0);
}

void BenchReference(benchmark::State &state, const Subject *s, int iso) {
    Load(*s);
    ReferenceSurface ref;
    // Takes the isovalue as an argument and leaves the global one alone. The assignment also
    // disposes of the previous iteration's surface within the timed loop.
    for (auto _ : state) ref = ReferenceIsosurface(static_cast<unsigned char>(iso));
    SetCounters(state, double(ref.triangles), ref.vertices.size() * 8.0);
}

// FillArrayWithPoints or FillArrayWithCubes, with a band of 2 around iso.
template <void (*Fill)()>
void BenchVoxels(benchmark::State &state, const Subject *s, int iso) {
    Load(*s);
    isovalue = static_cast<unsigned char>(iso);
    // A global that keeps this value after the benchmark ends.
    epsilon = 2;
    for (auto _ : state) {
        ClearArrays();
        Fill();
    }
    // No triangles are counted for these fills, so their tris/s reads 0.
    SetCounters(state, 0, num_vertices_in_array * 24.0);
}

// Bypasses Load, which would skip the read when the subject is already in place. Freeing the old
// volume is timed along with reading the new one.
void BenchRead(benchmark::State &state, const Subject *s) {
    const std::string path = data_dir + "/" + s->file;
    for (auto _ : state) {
        free_volume();
        read_volume(path.c_str());
    }
    // The globals now hold this subject. Without this line Load could take them for the one before
    // and time the wrong volume.
    loaded = s->name;
    // One byte per voxel, multiplied in 64 bits: 128 iterations over 256 * 256 * 256 voxels
    // already come to 2^31, one more than an int holds.
    state.SetBytesProcessed(int64_t(state.iterations()) * nx * ny * nz);
}

#ifdef VOXSURF_BENCH_VTK
// Works for either VTK extractor because both offer the same setters. The image is copied and
// wired up before the loop, so only the extraction is timed.
template <class Filter>
void BenchVtk(benchmark::State &state, const Subject *s, int iso) {
    Load(*s);
    vtkNew<vtkImageData> image;
    image->SetDimensions(nx, ny, nz);
    image->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    std::memcpy(image->GetScalarPointer(), volume, size_t(nx) * ny * nz);
    vtkNew<Filter> filter;
    filter->SetInputData(image);
    // Halfway between iso and iso + 1: the same edges as "value > iso".
    filter->SetValue(0, iso + 0.5);
    filter->ComputeNormalsOff();
    filter->ComputeGradientsOff();
    filter->ComputeScalarsOff();
    double triangles = 0, bytes = 0;
    for (auto _ : state) {
        // VTK re-executes a filter only when it or its input has changed; without this, each
        // Update after the first would return at once.
        filter->Modified();
        filter->Update();
        vtkPolyData *out = filter->GetOutput();
        triangles = double(out->GetNumberOfCells());
        // Points are counted as three 4-byte floats and triangles as three ids. With 8-byte ids,
        // 100 points and 200 triangles make 1,200 + 4,800 = 6,000 bytes.
        bytes = out->GetNumberOfPoints() * 12.0 + triangles * 3 * sizeof(vtkIdType);
    }
    SetCounters(state, triangles, bytes);
}
#endif

#ifdef VOXSURF_BENCH_VTK
// vtkFlyingEdges3D and a VTK writer, on one thread or all.
template <class Writer>
void BenchVtkExport(benchmark::State &state, const Subject *s, int iso, int threads) {
    Load(*s);
    // The backend is a setting for the whole process, so it is put back to sequential after the
    // loop; otherwise later single-threaded VTK cases would run on all cores.
    vtkSMPTools::SetBackend(threads > 1 ? "STDThread" : "Sequential");
    vtkSMPTools::Initialize(threads);
    vtkNew<vtkImageData> image;
    image->SetDimensions(nx, ny, nz);
    image->SetSpacing(sizex, sizey, sizez);
    image->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    std::memcpy(image->GetScalarPointer(), volume, size_t(nx) * ny * nz);
    vtkNew<vtkFlyingEdges3D> filter;
    filter->SetInputData(image);
    filter->SetValue(0, iso + 0.5);
    filter->ComputeNormalsOff();
    filter->ComputeGradientsOff();
    filter->ComputeScalarsOff();
    const std::string path = data_dir + "/vtk-export" + Writer::kExtension;
    vtkNew<typename Writer::type> writer;
    // Connected through the pipeline, so Write also runs the extraction. Marking the filter as
    // modified in the loop is what makes each Write extract afresh.
    writer->SetInputConnection(filter->GetOutputPort());
    writer->SetFileName(path.c_str());
    writer->SetFileTypeToBinary();
    double triangles = 0;
    for (auto _ : state) {
        RemoveUntimed(state, path);
        filter->Modified();
        writer->Write();
        triangles = double(filter->GetOutput()->GetNumberOfCells());
    }
    std::remove(path.c_str());
    vtkSMPTools::SetBackend("Sequential");
    state.counters["threads"] = threads;
    // The file size is not measured here, so the output counters read 0.
    SetCounters(state, triangles, 0);
}
// Pairs a VTK writer with its file extension, so that one template can serve both formats.
struct StlWriter {
    using type = vtkSTLWriter;
    static constexpr const char *kExtension = ".stl";
};
struct PlyWriter {
    using type = vtkPLYWriter;
    static constexpr const char *kExtension = ".ply";
};
#endif

// Collects each run's time for the ratio table printed at the end.
class Reporter : public benchmark::ConsoleReporter {
  public:
    // Keyed by full run name, such as fill_isosurface/ch2/29/real_time. The times are in
    // milliseconds because each benchmark is registered with that unit.
    std::map<std::string, double> ms;
    std::map<std::string, double> out_mb;
    // Counters by run and name; with repetitions, the medians'.
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Means, deviations and other aggregates carry the same run name as the runs they
            // summarise, so letting them through would overwrite a time with, say, a standard
            // deviation.
            if (r.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = r.run_name.str();
            // Once a median is stored, a single run can no longer replace it. Without repetitions
            // the run itself is kept.
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            ms[name] = r.GetAdjustedRealTime();
            for (const auto &[key, counter] : r.counters) counters[name][key] = counter.value;
            auto c = r.counters.find("out_MB");
            if (c != r.counters.end()) out_mb[name] = c->second.value;
        }
    }

    // Calls f(at, ms) for each run named WHAT/AT/real_time.
    template <class F>
    void Each(const std::string &what, F f) const {
        // The slash ends the prefix, so asking for fill_isosurface does not also match
        // fill_isosurface_all_cores.
        const std::string prefix = what + "/", suffix = "/real_time";
        for (const auto &[name, time] : ms) {
            // The length test keeps prefix and suffix from sharing a slash: X/real_time has 11
            // characters, fewer than the 2 + 10 needed, so it is passed over instead of giving a
            // negative length below.
            if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            f(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), time);
        }
    }
    // The time of WHAT/AT/real_time; 0 when it did not run.
    double Ms(const std::string &what, const std::string &at) const {
        auto it = ms.find(what + "/" + at + "/real_time");
        return it == ms.end() ? 0.0 : it->second;
    }

  private:
    // Names whose stored values come from a median.
    std::set<std::string> medians_;
};

// Bytes per second that memset writes into the vertex and normal arrays.
double MemsetBandwidth() {
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        // Relies on both being true arrays, since sizeof a pointer would give a few bytes. The
        // contents are overwritten, which does no harm before the benchmarks because the fills
        // clear the arrays first.
        std::memset(vertices, rep, sizeof vertices);
        std::memset(normals, rep, sizeof normals);
        benchmark::ClobberMemory();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Counts the vertex array twice, taking the normals to be the same size. The first pass may be
    // slowed by page faults, but the fastest pass is the one used.
    return 2.0 * sizeof vertices / best;
}

}  // namespace

int main(int argc, char **argv) {
    const char *dir = std::getenv("VOXSURF_BENCH_DATA");
    data_dir = dir ? dir : ".";
    // The fills print their own lines; keep them out of the table.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    // The registered benchmarks keep pointers to these elements, so the vector must not grow or be
    // reordered once registration has begun.
    static std::vector<Subject> subjects = {
        {"ch2", "ch2.vol", nullptr, {29, 129}},
        {"ch2better", "ch2better.vol", nullptr, {63}},
        {"sphere256", "", Sphere256, {128}},
        {"noise256", "", Noise256, {128}},
    };
    for (const Subject &s : subjects) {
        if (!s.file.empty() && !Exists(data_dir + "/" + s.file)) {
            std::cerr << "skipping " << s.name << ": no " << data_dir << "/" << s.file << "\n";
            continue;
        }
        for (int iso : s.isos) {
            const std::string at = s.name + "/" + std::to_string(iso);
            auto reg = [&](const std::string &what, auto fn) {
                // Asking for real time adds the /real_time ending that the reporter's lookups
                // expect, and makes the multi-threaded cases report elapsed time rather than the
                // main thread's CPU time.
                benchmark::RegisterBenchmark((what + "/" + at).c_str(), fn, &s, iso)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            };
            reg("fill_isosurface", BenchFill);
            reg("fill_isosurface_all_cores", BenchFillThreads);
            reg("cell_by_cell", BenchCellByCell);
            reg("reference", BenchReference);
#ifdef VOXSURF_BENCH_VTK
            reg("vtk_flying_edges", BenchVtk<vtkFlyingEdges3D>);
            reg("vtk_marching_cubes", BenchVtk<vtkMarchingCubes>);
#endif
            reg("fill_points", BenchVoxels<FillArrayWithPoints>);
            reg("fill_cubes", BenchVoxels<FillArrayWithCubes>);
            // The exporter, on the two heads, on one thread and on all.
            if ((s.name == "ch2" && iso == 29) || (s.name == "ch2better" && iso == 63)) {
                for (int threads : {1, AllCores()}) {
                    // Becomes the last part of the lookup key, as in mesh_extract/ch2/29/1_thread,
                    // so exports are compared at equal thread counts.
                    const std::string on = threads == 1 ? "/1_thread" : "/all_cores";
                    auto add = [&](const std::string &what, auto fn) {
                        benchmark::RegisterBenchmark((what + "/" + at + on).c_str(), fn)
                            ->Unit(benchmark::kMillisecond)
                            ->UseRealTime();
                    };
                    // The lambdas run long after this loop has ended. They copy this pointer;
                    // naming s in them would copy the whole Subject instead.
                    const Subject *subject = &s;
                    add("mesh_extract",
                        [=](benchmark::State &st) { BenchMesh(st, subject, iso, threads); });
                    add("export_stl", [=](benchmark::State &st) {
                        BenchExport(st, subject, iso, threads, mesh_format::stl);
                    });
                    add("export_ply", [=](benchmark::State &st) {
                        BenchExport(st, subject, iso, threads, mesh_format::ply);
                    });
#ifdef VOXSURF_BENCH_VTK
                    add("vtk_export_stl", [=](benchmark::State &st) {
                        BenchVtkExport<StlWriter>(st, subject, iso, threads);
                    });
                    add("vtk_export_ply", [=](benchmark::State &st) {
                        BenchVtkExport<PlyWriter>(st, subject, iso, threads);
                    });
#endif
                }
            }
        }
        if (!s.file.empty()) {
            benchmark::RegisterBenchmark(("read_volume/" + s.name).c_str(), BenchRead, &s)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
#ifdef VOXSURF_BENCH_VTK
    // Keeps the plain VTK extractors on one thread, to match the single-threaded fill they are
    // compared with.
    vtkSMPTools::SetBackend("Sequential");
#endif

    benchmark::Initialize(&argc, argv);
    // Measured before any benchmark, which also touches all pages of the arrays, so the first fill
    // does not pay for those page faults.
    const double bandwidth = MemsetBandwidth();
    Reporter reporter;
    // Standard output already leads to /dev/null, so the reporter has to be pointed at standard
    // error for its table to be seen.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::fprintf(stderr, "\nmemset into the arrays: %.2f GB/s\n", bandwidth / 1e9);
    std::fprintf(stderr, "%-16s %9s %9s %8s %9s %8s %8s %9s %8s\n", "surface", "fill ms",
                 "plain ms", "plain/x", "FE ms", "FE/x", "MC/x", "floor ms", "x/floor");
    reporter.Each("fill_isosurface", [&](const std::string &at, double fill_ms) {
        const double plain = reporter.Ms("cell_by_cell", at),
                     fe = reporter.Ms("vtk_flying_edges", at),
                     mc = reporter.Ms("vtk_marching_cubes", at);
        // Megabytes to bytes, divided by bytes per second, then seconds to milliseconds: 60 MB at
        // 12 GB/s gives a floor of 5 ms.
        const double floor_ms =
            reporter.out_mb["fill_isosurface/" + at + "/real_time"] * 1e6 / bandwidth * 1e3;
        // The peers' times are divided by the fill's, so a ratio above 1 means the fill is faster.
        // A peer that did not run shows 0; the guards also cover builds without VTK.
        std::fprintf(stderr, "%-16s %9.2f %9.1f %8.1f %9.2f %8.2f %8.2f %9.2f %8.2f\n", at.c_str(),
                     fill_ms, plain, plain / fill_ms, fe, fe ? fe / fill_ms : 0.0,
                     mc ? mc / fill_ms : 0.0, floor_ms, fill_ms / floor_ms);
    });
    // The exporter against VTK at the same thread count, and its extraction
    // against the floors of writing as many bytes.
    std::fprintf(stderr, "\n%-26s %8s %8s %6s %8s %8s %6s %8s %7s %6s %7s %6s\n", "export",
                 "STL ms", "VTK ms", "ratio", "PLY ms", "VTK ms", "ratio", "extract", "warm",
                 "x/warm", "fresh", "x/fresh");
    reporter.Each("mesh_extract", [&](const std::string &at, double extract_ms) {
        const double stl = reporter.Ms("export_stl", at),
                     vtk_stl = reporter.Ms("vtk_export_stl", at);
        const double ply = reporter.Ms("export_ply", at),
                     vtk_ply = reporter.Ms("vtk_export_ply", at);
        // Looking up with brackets adds an empty entry when a counter is absent, which then reads
        // as 0. That is allowed during the walk, because Each iterates over the times and not over
        // this map.
        auto &c = reporter.counters["mesh_extract/" + at + "/real_time"];
        const double warm = c["floor_ms"], fresh = c["fresh_floor_ms"];
        // Here the exporter's time is divided by VTK's, the other way round from the first table,
        // so a ratio below 1 means the exporter is faster. Missing peers and floors give 0.
        std::fprintf(stderr,
                     "%-26s %8.1f %8.1f %6.2f %8.1f %8.1f %6.2f %8.1f %7.1f %6.1f %7.1f %6.2f\n",
                     at.c_str(), stl, vtk_stl, vtk_stl ? stl / vtk_stl : 0.0, ply, vtk_ply,
                     vtk_ply ? ply / vtk_ply : 0.0, extract_ms, warm,
                     warm ? extract_ms / warm : 0.0, fresh, fresh ? extract_ms / fresh : 0.0);
    });
    benchmark::Shutdown();
    return 0;
}
