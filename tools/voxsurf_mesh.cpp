// voxsurf-mesh: writes the complete isosurface of a volume as a mesh file.
//
//   voxsurf-mesh [options] [--] INPUT ISOVALUE OUTPUT
//
// The surface is the viewer's (midpoint marching tetrahedra, "above" meaning
// strictly greater than ISOVALUE), with no capacity limit, every triangle
// wound counter-clockwise seen from outside the region above the iso-value,
// and vertices welded exactly.  OUTPUT's extension picks the format: .stl
// (binary), .ply (binary little-endian) or .obj (text).  INPUT is a volume
// file, or a scan (NIfTI, DICOM) read through the viewer's front end.
// Positions are in millimetres where the input says where its voxels lie (a
// scan, or a volume file with spacing-mm and origin-mm lines), else in world
// units (voxel index times voxel size), in RAS+ or with --space LPS in DICOM's
// frame, which the header names first; --voxel-units gives voxel indices.  The
// header never names the input.  Progress goes to
// standard output, errors to standard error; the exit status is 0 on success,
// 1 for bad input or an output that cannot be written, 2 for bad usage.  The
// output is written as OUTPUT.partial and renamed when complete.  An empty
// surface writes nothing and exits 1.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "output/mesh_files.h"
#include "output/output_file.h"
#include "output/surface_stl.h"
#include "scan/scan_front_end.h"
#include "surface/isosurface_walk.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"
#include "volume.h"

namespace {

// The usage text, its formats from the writers' table.
const std::string kUsage =
    "usage: voxsurf-mesh [options] [--] INPUT ISOVALUE OUTPUT\n"
    "  INPUT is a voxsurf volume file, a NIfTI file or a DICOM folder or file;\n"
    "  ISOVALUE a whole number from 0 to 255 (as the viewer and voxsurf-import use it)\n"
    "  OUTPUT ends in " +
    mesh_extensions_text(true) +
    "\n"
    "  --space RAS|LPS    the frame of the positions (default RAS; LPS is DICOM's)\n"
    "  --voxel-units      the viewer's coordinates (voxel indices), not world units\n"
    "  --close            pad the volume with voxels below the iso-value, so that\n"
    "                     surfaces cut by its border close\n"
    "  --largest          keep only the largest connected piece\n"
    "  --simplify RATIO   simplify to RATIO (0 < RATIO <= 1) of the triangles\n"
    "  --smooth-normals   area-weighted vertex normals (PLY and OBJ)\n"
    "  --threads N        threads to extract on (default: one per core)\n"
    "  --series N         the DICOM series to take (default: the largest)\n"
    "  --force            replace OUTPUT if it exists\n"
    "  --help, --version\n";

const command_line_tool kTool{"voxsurf-mesh", kUsage.c_str()};

struct Options {
    std::string input, output;
    int iso = 0;
    mesh_format format = mesh_format::stl;
    bool voxel_units = false, close = false, largest = false, smooth_normals = false;
    bool lps = false;  // --space LPS: x and y point left and posterior
    bool force = false;
    double simplify = 0;  // 0: no simplification
    int threads = 1;
    int series = 0;
};

[[noreturn]] void fail(const std::string &message) { kTool.fail(message); }
[[noreturn]] void usage(const std::string &why) { kTool.usage_error(why); }

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// One option of voxsurf-mesh; false for one it does not know.
bool read_option(option_reader &r, Options *o) {
    const std::string &name = r.name();
    int64_t n = 0;
    if (name == "--space") {
        const std::string space = r.value();
        if (space != "RAS" && space != "LPS") usage("--space is RAS or LPS, not " + quoted(space));
        o->lps = space == "LPS";
    } else if (name == "--voxel-units") {
        o->voxel_units = true;
    } else if (name == "--close") {
        o->close = true;
    } else if (name == "--largest") {
        o->largest = true;
    } else if (name == "--smooth-normals") {
        o->smooth_normals = true;
    } else if (name == "--force") {
        o->force = true;
    } else if (name == "--simplify") {
        const std::string text = r.value();
        if (!parse_number(text, &o->simplify) || !(o->simplify > 0) || o->simplify > 1)
            usage("--simplify takes a ratio above 0 and at most 1, not " + quoted(text));
    } else if (name == "--threads") {
        const std::string text = r.value();
        if (!parse_whole(text, 1, 1024, &n))
            usage("--threads takes a whole number from 1 to 1024, not " + quoted(text));
        o->threads = static_cast<int>(n);
    } else if (name == "--series") {
        const std::string text = r.value();
        if (!parse_whole(text, 1, 1000000, &n))
            usage("--series takes a whole number from 1, not " + quoted(text));
        o->series = static_cast<int>(n);
    } else {
        return false;
    }
    return true;
}

Options parse(int argc, char **argv) {
    Options o;
    o.threads = std::min(available_cores(), 1024);
    const std::vector<std::string> words =
        read_arguments(kTool, argc, argv, [&](option_reader &r) { return read_option(r, &o); });
    if (words.size() != 3) usage("give INPUT, ISOVALUE and OUTPUT");
    o.input = words[0];
    o.output = words[2];
    // This tool takes the iso-value as it is meant, not as the viewer's atoi does.
    int64_t iso = 0;
    if (!parse_whole(words[1], 0, 255, &iso))
        usage("the iso-value is a whole number from 0 to 255, not " + quoted(words[1]));
    o.iso = static_cast<int>(iso);
    if (o.lps && o.voxel_units) usage("--space and --voxel-units exclude each other");
    if (!mesh_format_of(o.output, &o.format))
        usage("the output " + quoted(o.output) + " must end in " + mesh_extensions_text(false));
    return o;
}

// The voxels and where they lie.
struct input_volume {
    volume_data v;
    bool millimetres = false;  // scale and origin below are the scan's
    double scale[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
};

volume_data read_volume_file(const Options &o) {
    std::FILE *f = std::fopen(o.input.c_str(), "rb");
    if (f == nullptr) fail("cannot read " + quoted(o.input) + ": " + std::strerror(errno));
    volume_data v;
    const load_status status = parse_volume(f, SIZE_MAX, nullptr, &v);
    std::fclose(f);
    const std::string dims =
        std::to_string(v.nx) + " x " + std::to_string(v.ny) + " x " + std::to_string(v.nz);
    switch (status) {
        case load_status::loaded:
            break;
        case load_status::short_data:
            kTool.warn(quoted(o.input) + " has fewer voxel bytes than its " + dims +
                       " voxels; the missing ones are 0");
            break;
        case load_status::unreadable:
            fail("cannot read " + quoted(o.input) + ": not a readable file");
        case load_status::negative_dimension:
            fail(quoted(o.input) + " has a negative dimension: " + dims);
        case load_status::too_many_voxels:
        case load_status::over_limit:
            fail(quoted(o.input) + " has too many voxels: " + dims + " does not fit in an int");
        case load_status::out_of_memory:
            fail("not enough memory for the " + dims + " voxels of " + quoted(o.input));
    }
    return v;
}

input_volume read_input(const Options &o) {
    input_volume in;
    scan_request request;
    request.kind = recognise_scan(o.input);
    if (request.kind != scan_kind::none) {
        request.inputs = {o.input};
        request.series = o.series;
        request.progress = print_progress;
        converted_scan scan;
        try {
            scan = read_scan(request);
        } catch (const scan_error &e) {
            fail(e.what());
        }
        for (const std::string &w : scan.warnings) kTool.warn(w);
        std::printf("mapping: %s\n", scan.mapping.text().c_str());
        if (!to_volume_data(scan, &in.v))
            fail("not enough memory for the voxels of " + quoted(o.input));
        in.millimetres = true;
        std::copy(scan.spacing, scan.spacing + 3, in.scale);
        std::copy(scan.origin, scan.origin + 3, in.origin);
        return in;
    }
    in.v = read_volume_file(o);
    in.scale[0] = in.v.sizex;
    in.scale[1] = in.v.sizey;
    in.scale[2] = in.v.sizez;
    const volume_geometry g = read_volume_geometry(o.input);
    if (g.has_spacing) {
        in.millimetres = true;
        std::copy(g.spacing, g.spacing + 3, in.scale);
        if (g.has_origin) std::copy(g.origin, g.origin + 3, in.origin);
    }
    return in;
}

// The volume with a layer of zeros around it: no voxel there is above any
// iso-value, so every surface closes inside it.
std::vector<unsigned char> padded(const volume_data &v) {
    const size_t px = size_t(v.nx) + 2, py = size_t(v.ny) + 2, pz = size_t(v.nz) + 2;
    std::vector<unsigned char> out(px * py * pz, 0);
    for (int k = 0; k < v.nz; ++k) {
        for (int j = 0; j < v.ny; ++j) {
            const unsigned char *from = v.voxels + (size_t(k) * v.ny + j) * v.nx;
            std::copy(from, from + v.nx, &out[((k + 1) * py + (j + 1)) * px + 1]);
        }
    }
    return out;
}

// What the summary says of the file written.
struct written {
    uint64_t triangles = 0, vertices = 0, open_edges = 0;
    std::string kept = "all components kept";
    bounds box;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

// The surface to write: the voxels it is taken from (padded for --close), and
// how voxel indices become the output's positions.
struct surface_job {
    surface_job(const Options &options, input_volume &input)
        : o(options), format(mesh_format_info_of(options.format)), in(input) {}

    const Options &o;
    const mesh_format_info &format;
    input_volume &in;
    std::vector<unsigned char> pad;  // the padded voxels, with --close
    const unsigned char *voxels = nullptr;
    int dims[3] = {0, 0, 0};
    double scale[3] = {1, 1, 1}, offset[3] = {0, 0, 0};
    const char *units = "";
    std::string comment;
    std::chrono::steady_clock::time_point start;

    // Frees the voxels once the surface is out of them.
    void release() {
        std::free(in.v.voxels);
        in.v.voxels = nullptr;
        voxels = nullptr;
        pad = {};
    }
    [[noreturn]] void empty() const {
        fail("the surface at " + std::to_string(o.iso) + " of " + quoted(o.input) +
             " is empty (no cell has voxels on both sides of it); nothing written");
    }
    void check_count(long long triangles) const {
        if (static_cast<uint64_t>(triangles) > format.most_triangles) {
            fail(std::string(format.description) + " holds at most " +
                 std::to_string(format.most_triangles) + " triangles; the surface has " +
                 std::to_string(triangles));
        }
    }
    [[noreturn]] void cannot_write() const {
        fail("cannot write " + quoted(o.output) + ": " + std::strerror(errno));
    }
};

// A surface that is only written, in a format that shares no vertices: straight
// from the walk into the file, never welded or held.
written write_streamed(surface_job &job, partial_file &out) {
    const Options &o = job.o;
    std::printf("extracting the surface at %d on %d thread(s) into %s...\n", o.iso, o.threads,
                o.output.c_str());
    std::fflush(stdout);
    stl_surface_options stl;
    stl.iso = static_cast<unsigned char>(o.iso);
    std::copy(job.scale, job.scale + 3, stl.scale);
    std::copy(job.offset, job.offset + 3, stl.offset);
    stl.threads = o.threads;
    stl.comment = job.comment;
    stl_surface_result r;
    const bool ok =
        write_surface_stl(out.stream(), job.voxels, job.dims[0], job.dims[1], job.dims[2], stl, &r);
    job.release();
    if (!ok) job.cannot_write();
    if (r.triangles == 0) job.empty();
    job.check_count(r.triangles);
    written file;
    file.triangles = static_cast<uint64_t>(r.triangles);
    file.vertices = r.vertices;
    file.open_edges = r.open_edges;
    file.box = r.box;
    return file;
}

// The surface as a welded mesh: for indexed formats, and for what needs the
// whole mesh first (--largest, --simplify).
written write_welded(surface_job &job, partial_file &out) {
    const Options &o = job.o;
    std::printf("extracting the surface at %d on %d thread(s)...\n", o.iso, o.threads);
    std::fflush(stdout);
    written file;
    surface_mesh mesh;
    mesh_extraction extraction;
    extraction.threads = o.threads;
    long long triangles = 0;
    const mesh_status status = extract_surface_mesh(
        job.voxels, job.dims[0], job.dims[1], job.dims[2], static_cast<unsigned char>(o.iso),
        extraction, &mesh, &triangles, &file.open_edges);
    job.release();
    if (status == mesh_status::too_many_vertices) {
        fail("the surface at " + std::to_string(o.iso) + " has " + std::to_string(triangles) +
             " triangles and more vertices than a 32-bit index holds; nothing written");
    }
    if (triangles == 0) job.empty();
    job.check_count(triangles);
    std::printf("  %lld triangles, %zu vertices (%.2f s)\n", triangles, mesh.vertex_count(),
                seconds_since(job.start));

    if (o.largest) {
        const size_t components = keep_largest_component(&mesh);
        file.kept = "1 of " + std::to_string(components) + " component(s) kept";
        std::printf("  largest component: %zu triangles, %zu vertices\n", mesh.triangle_count(),
                    mesh.vertex_count());
        // Its open edges still lie on the sides of the volume.
        const float box_lo[3] = {0, 0, 0};
        const float box_hi[3] = {float(job.dims[0] - 1), float(job.dims[1] - 1),
                                 float(job.dims[2] - 1)};
        file.open_edges = count_edges_on_box(mesh, box_lo, box_hi, o.threads);
    }
    transform_positions(&mesh, job.scale, job.offset);

    if (o.simplify > 0 && o.simplify < 1) {
        const simplify_result r = simplify_mesh(&mesh, o.simplify);
        std::printf(
            "  simplified from %zu to %zu triangles, %zu vertices; largest deviation %s %s\n",
            r.triangles_before, mesh.triangle_count(), mesh.vertex_count(), number(r.error).c_str(),
            job.units);
        file.open_edges = count_boundary_edges(mesh);  // no longer only along the sides
    }

    std::vector<float> normals;
    if (o.smooth_normals && job.format.vertex_normals) normals = vertex_normals(mesh);

    std::printf("writing %s...\n", o.output.c_str());
    std::fflush(stdout);
    if (!write_mesh(out.stream(), o.format, mesh, normals.empty() ? nullptr : &normals, job.comment,
                    o.threads)) {
        job.cannot_write();
    }
    file.triangles = mesh.triangle_count();
    file.vertices = mesh.vertex_count();
    file.box = bounding_box(mesh);
    return file;
}

void print_summary(const surface_job &job, const written &file, long bytes) {
    const bounds &box = file.box;
    std::printf(
        "wrote %s: %llu triangles, %llu vertices, %s, bounding box %s %s %s to %s %s %s %s, "
        "%ld bytes, %.2f s\n",
        job.o.output.c_str(), static_cast<unsigned long long>(file.triangles),
        static_cast<unsigned long long>(file.vertices), file.kept.c_str(),
        number(box.lo[0]).c_str(), number(box.lo[1]).c_str(), number(box.lo[2]).c_str(),
        number(box.hi[0]).c_str(), number(box.hi[1]).c_str(), number(box.hi[2]).c_str(), job.units,
        bytes, seconds_since(job.start));
    if (file.open_edges == 0) {
        std::printf("closed: every edge is shared by two triangles\n");
    } else {
        std::printf("open: %llu boundary edges, where the volume's border cuts the surface%s\n",
                    static_cast<unsigned long long>(file.open_edges),
                    job.o.close ? "" : " (--close closes it)");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const auto start = std::chrono::steady_clock::now();
    const Options o = parse(argc, argv);
    if (!o.force && path_exists(o.output))
        fail(quoted(o.output) + " exists; use --force to replace it");
    if (same_file(o.output, o.input) || same_file(o.output + ".partial", o.input))
        fail(quoted(o.output) + " is the input " + quoted(o.input) + ": choose another output");
    // The output is claimed before the work, so that one that cannot be
    // written fails at once.
    partial_file out;
    if (!out.open(o.output)) fail("cannot write " + quoted(o.output) + ": " + std::strerror(errno));

    input_volume in = read_input(o);
    const volume_data &v = in.v;
    std::printf("reading %s: %d x %d x %d voxels, voxel size %s x %s x %s\n", o.input.c_str(), v.nx,
                v.ny, v.nz, number(v.sizex).c_str(), number(v.sizey).c_str(),
                number(v.sizez).c_str());
    const double *size = in.scale;
    if (!o.voxel_units && !(size[0] > 0 && size[1] > 0 && size[2] > 0 && std::isfinite(size[0]) &&
                            std::isfinite(size[1]) && std::isfinite(size[2]))) {
        fail(quoted(o.input) +
             " has voxel sizes that are not all positive numbers; use --voxel-units");
    }
    if (o.close && (v.nx > 2147483645 || v.ny > 2147483645 || v.nz > 2147483645))
        fail(quoted(o.input) + " is too large to pad for --close");

    surface_job job(o, in);
    job.start = start;
    // Into the output's units: voxel index times voxel size (from the scan's
    // origin, for millimetres), and back by the padding layer.
    const double shift = o.close ? -1 : 0;
    for (int a = 0; a < 3; ++a) {
        job.scale[a] = o.voxel_units ? 1 : size[a];
        job.offset[a] = (o.voxel_units ? 0 : in.origin[a]) + shift * job.scale[a];
    }
    // LPS turns the positions half a turn about the vertical axis: the
    // winding stays outward.
    if (o.lps) {
        for (int a = 0; a < 2; ++a) {
            job.scale[a] = -job.scale[a];
            job.offset[a] = -job.offset[a];
        }
    }
    job.units = o.voxel_units ? "voxel units" : in.millimetres ? "mm" : "world units";
    // The frame first, where other tools look for it and nothing can cut it;
    // never the input's name, which for a scan is often a patient's.
    job.comment = std::string(o.voxel_units ? ""
                              : o.lps       ? "SPACE=LPS "
                                            : "SPACE=RAS ") +
                  "voxsurf-mesh " VOXSURF_VERSION ", " + job.units + ", level " +
                  std::to_string(o.iso);
    if (o.smooth_normals && !job.format.vertex_normals) {
        std::printf("  %s keeps one normal per face: --smooth-normals does not apply\n",
                    job.format.name);
    }
    job.voxels = v.voxels;
    job.dims[0] = v.nx;
    job.dims[1] = v.ny;
    job.dims[2] = v.nz;
    if (o.close) {
        job.pad = padded(v);
        job.voxels = job.pad.data();
        for (int &d : job.dims) d += 2;
    }

    const bool whole_mesh = o.largest || (o.simplify > 0 && o.simplify < 1);
    const written file = job.format.shares_vertices || whole_mesh ? write_welded(job, out)
                                                                  : write_streamed(job, out);
    const long bytes = std::ftell(out.stream());
    if (!out.commit(o.force)) {
        if (errno == EEXIST) fail(quoted(o.output) + " exists; use --force to replace it");
        job.cannot_write();
    }
    print_summary(job, file, bytes);
    return 0;
}
