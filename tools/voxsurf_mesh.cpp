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
//
// Built with VOXSURF_MPI, the same tool is voxsurf-mesh-mpi, started by
// mpirun or srun: each rank walks its share of the bands of z on its
// threads and writes its share of the one STL or PLY at its place, so the
// file is byte for byte voxsurf-mesh's on any number of ranks and threads.
// Rank 0 claims and lands the output, and says what every rank found; a rank
// that fails makes every rank leave with its line.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ranks.h"
#include "command_line.h"
#include "labels/colour_table.h"
#include "labels/label_map.h"
#include "labels/label_selection.h"
#include "output/glb_file.h"
#include "output/label_files.h"
#include "output/mesh_files.h"
#include "output/output_file.h"
#include "output/streamed_stl.h"
#include "output/threemf_file.h"
#include "output/volume_file.h"
#include "scan/ct_levels.h"
#include "scan/dicom_segmentation.h"
#include "scan/scan_front_end.h"
#include "scan/scan_nifti.h"
#include "scan/scan_samples.h"
#include "scan/scan_tilt.h"
#include "scan/scan_zarr.h"
#include "surface/isosurface_walk.h"
#include "surface/label_faces.h"
#include "surface/label_smoothing.h"
#include "surface/level_faces.h"
#include "surface/mesh_measures.h"
#include "surface/mesh_operations.h"
#include "surface/padding.h"
#include "surface/placement.h"
#include "surface/surface_distance.h"
#include "surface/surface_mesh.h"
#include "util/file_kind.h"
#include "util/input_watch.h"
#include "util/memory_budget.h"
#include "util/parallel.h"
#include "util/phase_times.h"
#include "util/process_start.h"
#include "volume.h"

#ifdef VOXSURF_MPI
#include "cluster/mpi_ranks.h"
#define TOOL_NAME "voxsurf-mesh-mpi"
constexpr bool kSplit = true;  // each rank its bands (write_split_stl, write_split_ply)
#else
#define TOOL_NAME "voxsurf-mesh"
constexpr bool kSplit = false;
#endif

namespace {

// The usage text, its formats from the writers' table.
const std::string kUsage =
    "usage: " TOOL_NAME
    " [options] [--] INPUT LEVEL OUTPUT\n"
#ifdef VOXSURF_MPI
    "  under mpirun or srun: each rank walks its bands of z on --threads threads and\n"
    "  writes its share of the one .stl or .ply, the same bytes as voxsurf-mesh's\n"
#else
    "       voxsurf-mesh --labels [options] [--] INPUT OUTPUT\n"
#endif
    "  INPUT is a voxsurf volume file, a NIfTI file or a DICOM folder or file;\n"
    "  LEVEL a value of the input's own: for a scan in its units (HU for CT), for a\n"
    "        volume file a byte from 0 to 255, as the viewer's iso-value; for CT also\n"
    "        a name: " +
    ct_level_names() +
    "\n"
    "  OUTPUT ends in " +
    mesh_extensions_text(true) +
    "\n"
    "  --viewer-surface   the viewer's own surface of the converted volume, triangle\n"
    "                     for triangle; LEVEL is then the viewer's iso-value\n"
    "  --space RAS|LPS    the frame of the positions, in any case (default RAS; LPS is\n"
    "                     DICOM's)\n"
    "  --voxel-units      the viewer's coordinates (voxel indices), not world units\n"
    "  --close            pad the volume with voxels below the iso-value, so that\n"
    "                     surfaces cut by its border close\n"
    "  --largest          keep only the largest connected piece\n"
    "  --simplify RATIO   simplify to RATIO (0 < RATIO <= 1) of the triangles\n"
    "  --smooth-normals   shading only: area-weighted vertex normals (PLY and OBJ);\n"
    "                     no point moves (that is --smooth)\n"
    "  --smooth           take the staircase of masks away, each point kept in its cell\n"
#ifndef VOXSURF_MPI
    "  --labels           one surface per label of a label map (NIfTI, DICOM SEG or a\n"
    "                     volume file); OUTPUT ends in .glb, .3mf, .obj (with its .mtl),\n"
    "                     .ply, or / for a folder of STLs\n"
    "  --label LIST       with --labels, only these labels: 3,5,10-12\n"
    "  --names TABLE      with --labels, the labels' names and colours (Slicer,\n"
    "                     FreeSurfer, ITK-SNAP or 'index name' lines); default: a\n"
    "                     table beside INPUT\n"
#endif
    "  --threads N        threads to extract on (default: one per core)\n"
#ifdef VOXSURF_MPI
    "  --parts N          N files, each of a group of the bands of z, for surfaces past\n"
    "                     what one file holds: OUTPUT's name with -1 to -N (default 1)\n"
#endif
    "  --memory SIZE      the memory the walk of a volume file, OME-Zarr or NIfTI may\n"
    "                     hold (512M, 2G; default: what the process may use: its\n"
    "                     cgroup's limit, ulimit -v or the physical memory)\n"
    "  --series N         the DICOM series to take (default: the largest)\n"
    "  --scale N          the scale of an OME-Zarr image, from 0 (default: 0, the full\n"
    "                     resolution)\n"
    "  --volume N         the volume of a 4-D file to take (default 0)\n"
    "  --force            replace OUTPUT if it exists\n"
    "  --verbose          every note, also those a file gives on every run\n"
    "  --help, --version\n";

const command_line_tool kTool{TOOL_NAME, kUsage.c_str()};

// The processes the run is split over: the MPI job's ranks, or this one
// process; set by main.
ranks *the_ranks = nullptr;

// What a rank reports when it leaves quietly (--help, --version): status 0
// and its text on standard output.
constexpr int kLeftQuietly = 256;

// Leaves every rank as the first of `all` that failed: rank 0 says its line
// (naming the rank when it is another's), and each exits with its status.
[[noreturn]] void leave_with(const std::vector<rank_report> &all, size_t failed) {
    const rank_report &r = all[failed];
    const int status = r.status == kLeftQuietly ? 0 : r.status;
    if (the_ranks->rank() == 0) {
        std::fflush(stdout);
        std::string lines = r.text;
        const std::string prefix = std::string(TOOL_NAME) + ": ";
        if (failed > 0 && lines.rfind(prefix, 0) == 0) {
            lines.insert(prefix.size(), "rank " + std::to_string(failed) + " of " +
                                            std::to_string(all.size()) + ": ");
        }
        std::fputs(lines.c_str(), r.status == kLeftQuietly ? stdout : stderr);
        std::fflush(nullptr);
    }
    remove_partial_files();
    the_ranks->finish(status);
    std::exit(status);
}

// Where the ranks meet: every rank's report, in rank order.  Where any has
// failed, no rank goes on: all leave with the first failure.  A rank that
// fails between meetings reports it at the next (main), so every rank
// meets as often.
std::vector<rank_report> meet(const rank_report &mine) {
    std::vector<rank_report> all = the_ranks->gather(mine);
    for (size_t r = 0; r < all.size(); ++r) {
        if (all[r].status != 0) leave_with(all, r);
    }
    return all;
}

// What --labels writes, by OUTPUT's ending.
enum class label_output { glb, threemf, obj, ply, stl_folder };

struct tool_options {
    std::string input, output;
    std::string level;       // as given: a volume file's must also be a whole byte
    given_level level_read;  // a number, or a CT level's name
    double level_value = 0;
    bool viewer_surface = false;
    mesh_format format = mesh_format::stl;
    bool voxel_units = false, close = false, largest = false, smooth_normals = false;
    bool lps = false;  // --space LPS: x and y point left and posterior
    bool space_given = false;
    bool smooth = false;
    bool labels = false;  // --labels: OUTPUT is a label_output
    uint64_t memory = 0;  // --memory: bytes; 0 for what the process may use
    label_output label_format = label_output::ply;
    bool has_selection = false;
    label_selection selection;
    std::string names;  // --names
    bool force = false;
    bool verbose = false;  // every note, the routine ones too
    double simplify = 0;   // 0: no simplification
    int threads = 1;
    int series = 0;
    int scale = 0;       // of an OME-Zarr image
    int64_t volume = 0;  // of a 4-D input
    int parts = 1;       // --parts: files, each of a group of the bands
};

[[noreturn]] void fail(const std::string &message) { kTool.fail(message); }
[[noreturn]] void usage(const std::string &why) { kTool.usage_error(why); }

// One option of voxsurf-mesh; false for one it does not know.
bool read_option(option_reader &r, tool_options *o) {
    const std::string &name = r.name();
    // The options that only say yes.
    const std::pair<const char *, bool tool_options::*> flags[] = {
        {"--viewer-surface", &tool_options::viewer_surface},
        {"--voxel-units", &tool_options::voxel_units},
        {"--close", &tool_options::close},
        {"--largest", &tool_options::largest},
        {"--smooth-normals", &tool_options::smooth_normals},
        {"--smooth", &tool_options::smooth},
        {"--labels", &tool_options::labels},
        {"--force", &tool_options::force},
        {"--verbose", &tool_options::verbose}};
    for (const auto &[flag, field] : flags) {
        if (name == flag) {
            o->*field = true;
            return true;
        }
    }
    int64_t n = 0;
    if (name == "--space") {
        const std::string given = r.value();
        const std::string space = lower_case(given);
        if (space != "ras" && space != "lps")
            usage("--space is RAS or LPS (in any case), not " + quoted(given));
        o->lps = space == "lps";
        o->space_given = true;
    } else if (name == "--label") {
        const std::string text = r.value();
        std::string why;
        if (!read_label_selection(text, &o->selection, &why)) usage(why);
        o->has_selection = true;
    } else if (name == "--names") {
        o->names = r.value();
    } else if (name == "--simplify") {
        const std::string text = r.value();
        if (!parse_number(text, &o->simplify) || !(o->simplify > 0) || o->simplify > 1)
            usage("--simplify takes a ratio above 0 and at most 1, not " + quoted(text));
    } else if (name == "--threads") {
        const std::string text = r.value();
        if (!parse_whole(text, 1, 1024, &n))
            usage("--threads takes a whole number from 1 to 1024, not " + quoted(text));
        o->threads = static_cast<int>(n);
    } else if (name == "--memory") {
        const std::string text = r.value();
        if (!read_memory_size(text, &o->memory))
            usage("--memory takes a size above 0 (bytes, or with K, M, G or T: 512M), not " +
                  quoted(text));
    } else if (name == "--volume") {
        const std::string text = r.value();
        if (!parse_whole(text, 0, INT64_MAX, &n))
            usage("--volume takes a whole number from 0, not " + quoted(text));
        o->volume = n;
    } else if (name == "--series") {
        const std::string text = r.value();
        if (!parse_whole(text, 1, 1000000, &n))
            usage("--series takes a whole number from 1, not " + quoted(text));
        o->series = static_cast<int>(n);
    } else if (kSplit && name == "--parts") {
        const std::string text = r.value();
        if (!parse_whole(text, 1, 100000, &n))
            usage("--parts takes a whole number from 1 to 100000, not " + quoted(text));
        o->parts = static_cast<int>(n);
    } else if (name == "--scale") {
        const std::string text = r.value();
        if (!parse_whole(text, 0, 1000000, &n))
            usage("--scale takes a whole number from 0, not " + quoted(text));
        o->scale = static_cast<int>(n);
    } else {
        return false;
    }
    return true;
}

// The label outputs, by OUTPUT's ending.
bool label_output_of(const std::string &path, label_output *out) {
    if (!path.empty() && path.back() == '/') {
        *out = label_output::stl_folder;
        return true;
    }
    const std::string ext = lower_extension_of(path);
    const std::pair<const char *, label_output> kinds[] = {{".glb", label_output::glb},
                                                           {".3mf", label_output::threemf},
                                                           {".obj", label_output::obj},
                                                           {".ply", label_output::ply}};
    for (const auto &[e, kind] : kinds) {
        if (ext == e) {
            *out = kind;
            return true;
        }
    }
    return false;
}

void parse_labels(const std::vector<std::string> &words, tool_options *o) {
    if (words.size() != 2) usage("with --labels, give INPUT and OUTPUT (no LEVEL)");
    o->input = words[0];
    o->output = words[1];
    if (o->viewer_surface || o->largest || o->simplify > 0 || o->smooth_normals)
        usage(
            "--viewer-surface, --largest, --simplify and --smooth-normals do not go with --labels");
    if (o->lps && o->voxel_units) usage("--space and --voxel-units exclude each other");
    if (!label_output_of(o->output, &o->label_format)) {
        usage(
            "with --labels, OUTPUT ends in .glb, .3mf, .obj, .ply, or / for a folder of one STL "
            "per label, not " +
            quoted(o->output));
    }
    if (o->label_format == label_output::glb && (o->space_given || o->voxel_units))
        usage(
            "a .glb is always in glTF's own frame (metres, +Y up): --space and --voxel-units do "
            "not apply");
}

tool_options parse(int argc, char **argv) {
    tool_options o;
    o.threads = std::min(available_cores(), 1024);
    const std::vector<std::string> words =
        read_arguments(kTool, argc, argv, [&](option_reader &r) { return read_option(r, &o); });
    if (o.labels) {
        parse_labels(words, &o);
        return o;
    }
    if (o.has_selection || !o.names.empty()) usage("--label and --names go with --labels");
    if (words.size() != 3) usage("give INPUT, LEVEL and OUTPUT");
    o.input = words[0];
    o.level = words[1];
    o.output = words[2];
    std::string why;
    if (!read_level(o.level, &o.level_read, &why)) usage(why);
    o.level_value = o.level_read.value;
    if (o.lps && o.voxel_units) usage("--space and --voxel-units exclude each other");
    if (o.smooth && o.viewer_surface)
        usage("--smooth smooths the input's own surface, not the viewer's (--viewer-surface)");
    if (!mesh_format_of(o.output, &o.format))
        usage("the output " + quoted(o.output) + " must end in " + mesh_extensions_text(false));
    return o;
}

// This tool takes a byte level as it is meant, not as the viewer's atoi does.
int byte_level(const tool_options &o) {
    if (!o.level_read.name.empty()) {
        fail(o.viewer_surface
                 ? "with --viewer-surface, LEVEL is the viewer's iso-value, a byte, not the CT "
                   "level " +
                       quoted(o.level)
                 : named_level_refusal(o.level_read, "", quoted(o.input)));
    }
    int64_t level = 0;
    if (!parse_whole(o.level, 0, 255, &level)) {
        usage(
            "for a volume file, or with --viewer-surface, LEVEL is a whole number from 0 to "
            "255, not " +
            quoted(o.level));
    }
    return static_cast<int>(level);
}

// True when a placement only scales and moves each axis.
bool is_diagonal(const double m[3][4]) {
    return m[0][1] == 0 && m[0][2] == 0 && m[1][0] == 0 && m[1][2] == 0 && m[2][0] == 0 &&
           m[2][1] == 0;
}

// The voxels, and where they lie: position = matrix * (i, j, k, 1).
struct input_volume {
    volume_data v;        // the bytes: a volume file, or a scan as the viewer has it
    byte_buffer samples;  // a scan's own samples, of walk.kind
    walk_samples walk;    // what the surface is taken from, at its level
    int dims[3] = {0, 0, 0};
    bool millimetres = false;  // the matrix places the voxels in the patient
    bool scan = false;         // read from a scan: its geometry is the reader's
    bool anatomical = true;    // its frame is the patient's, which the header names
    bool reader_said = false;  // the scan's reader said the reading line
    double matrix[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::string level_text;  // the level as the file's header says it: "300 HU", "128"
    std::string level_said;  // as the summaries say it: "bone (300 HU)", "300 HU", "128"
    int iso = 0;             // a byte level: a volume file's, or the viewer's
    // A scan too large for the memory the walk may hold: read a step of the
    // walk at a time (walk_options::planes_of), walk.data null.
    std::function<walk_samples(int first, int planes)> planes_of;
    bool diagonal() const { return is_diagonal(matrix); }
    // One sample thick along an axis (a scan of one slice): no cells.
    bool thin() const { return dims[0] == 1 || dims[1] == 1 || dims[2] == 1; }
};

volume_data read_volume_file(const tool_options &o) {
    std::string why = not_a_volume_file(o.input);
    if (!why.empty()) fail(why);
    const int fd = open_input(o.input, &why);
    if (fd < 0) fail(why);
    std::FILE *f = ::fdopen(fd, "rb");
    if (f == nullptr) fail("cannot read " + quoted(o.input) + ": " + std::strerror(errno));
    volume_data v;
    const load_status status = parse_volume(f, SIZE_MAX, nullptr, &v);
    std::fclose(f);
    // Marching cubes walks it band after band, in the order stored: read
    // ahead of the walk, and let go behind it, where memory is short.
    const bool in_bands = !o.viewer_surface && !o.smooth && !o.labels;
    if (v.mapping != nullptr && in_bands) ::madvise(v.mapping, v.mapped_bytes, MADV_SEQUENTIAL);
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

// A volume file, and where its voxels lie: voxel index times voxel size, or
// its direction and spacing from the origin where its header gives them, in
// millimetres.  It holds one volume: --volume has none to pick.
volume_data read_placed_volume_file(const tool_options &o, double matrix[3][4], bool *millimetres,
                                    bool *anatomical) {
    if (o.volume != 0)
        fail("--volume " + std::to_string(o.volume) + ": " + quoted(o.input) +
             " is not a 4-D scan; it holds one volume");
    volume_data v = read_volume_file(o);
    const float sizes[3] = {v.sizex, v.sizey, v.sizez};
    for (int a = 0; a < 3; ++a) matrix[a][a] = sizes[a];
    const volume_geometry g = read_volume_geometry(o.input);
    *anatomical = g.orientation != kNoAnatomicalFrame;
    if (g.has_spacing) {
        *millimetres = true;
        // Axis a's column: its direction times its spacing.
        for (int a = 0; a < 3; ++a) {
            for (int r = 0; r < 3; ++r) matrix[r][a] = g.direction[a][r] * g.spacing[a];
            if (g.has_origin) matrix[a][3] = g.origin[a];
        }
    }
    return v;
}

std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

// Where a scan's voxels lie: position = matrix * (i, j, k, 1), in RAS mm.
void placement_of(const scan_image &image, double matrix[3][4]) {
    for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 3; ++a) matrix[r][a] = image.axis[a][r];
        matrix[r][3] = image.origin[r];
    }
}

// The scan the request names, as stored, with its notes said.
scan_image read_scan_saying_notes(const tool_options &o, const scan_request &request) {
    scan_image image;
    try {
        image = read_scan_image(request);
    } catch (const scan_error &e) {
        fail(e.what());
    }
    for (const std::string &note : image.notes) print_progress("note: " + note);
    if (o.verbose) {
        for (const std::string &note : image.routine_notes) print_progress("note: " + note);
    }
    if (!image.anatomical) {
        print_progress("note: " + quoted(o.input) +
                       " has no anatomical frame (OME-Zarr): a vertex lies at its voxel's index "
                       "times the scale, plus the translation, along the array's x, y and z, "
                       "and the header names no frame");
    } else if (!image.oriented) {
        print_progress("note: " + quoted(o.input) +
                       " gives no orientation: its axes are taken as they are stored, x, y "
                       "and z of the frame");
    }
    return image;
}

// Whether a scan's samples can be read a few planes at a time, each read
// costing only its planes: an OME-Zarr image, or a NIfTI file that is not
// compressed (a compressed one's stream would be read from its start again).
bool reads_planes(const scan_request &request) {
    if (request.kind == scan_kind::zarr) return true;
    if (request.kind != scan_kind::nifti) return false;
    for (const std::string &file : nifti_files(request.inputs[0])) {
        if (lower_extension_of(file) == ".gz") return false;
    }
    return true;
}

// The scan's first plane, quietly: its type, dimensions and geometry.
scan_image first_plane_of(const scan_request &request) {
    scan_request plane = request;
    plane.plane_begin = 0;
    plane.plane_end = 1;
    plane.progress = nullptr;
    plane.any_size = true;  // as the walk reads it
    try {
        return read_scan_image(plane);
    } catch (const scan_error &e) {
        fail(e.what());
    }
}

// The memory a walk may hold: --memory, or what the process may use, shared
// by the ranks on its machine; 0 where none can be read.
uint64_t walk_budget(const tool_options &o) {
    return o.memory > 0 ? o.memory : memory_available() / uint64_t(the_ranks->on_this_node());
}

// Whether the samples of `image` (all its planes) pass a quarter of the walk's
// memory: then they are read a step of the walk at a time.
bool past_the_budget(const scan_image &image, uint64_t budget) {
    const uint64_t samples = uint64_t(image.dims[0]) * uint64_t(image.dims[1]) *
                             uint64_t(image.dims[2]) * uint64_t(sample_bytes(image.type));
    return budget > 0 && samples > budget / 4 && image.dims[2] >= 2;
}

// The walk's steps, each read by `read` (planes from `first`, `planes` of
// them) and taken as the walk reads them, at the level; each step's samples
// held until the next step's replace them.
std::function<walk_samples(int, int)> steps_read_by(
    std::function<scan_image(int first, int planes)> read, double level, const std::string &name) {
    auto held = std::make_shared<scan_samples>();
    return [read, level, name, held](int first, int planes) {
        scan_image step = read(first, planes);
        *held = take_scan_samples(&step, level, name);
        return held->walk;
    };
}

// A DICOM series whose samples lie in their files as they are is read as it
// is walked, slice file by slice file as the walk comes to them, where they
// pass a quarter of its memory (and by a split run's rank always: its bands'
// slices only); its headers are read once, here.  `first` is the series,
// read whole where it is not read in steps.
void read_dicom_for_walk(const tool_options &o, const scan_request &request, input_volume *in,
                         scan_image *first) {
    scan_request headers = request;
    headers.samples_in_files = true;
    scan_image image = read_scan_saying_notes(o, headers);
    const uint64_t budget = walk_budget(o);
    if (image.unread.empty() || o.close || budget == 0 || image.dims[2] < 2 ||
        !(kSplit || past_the_budget(image, budget))) {
        try {
            read_samples(&image, o.input);
        } catch (const scan_error &e) {
            fail(e.what());
        }
        *first = std::move(image);
        return;
    }
    const stored_slices slices = image.unread;
    scan_image shape;  // what each step's samples are, less the samples
    std::copy(image.dims, image.dims + 3, shape.dims);
    shape.type = image.type;
    shape.slope = image.slope;
    shape.inter = image.inter;
    const std::string name = o.input;
    in->planes_of = steps_read_by(
        [slices, shape, name](int from, int planes) {
            scan_image step = shape;
            step.first_plane = from;
            step.held_planes = planes;
            try {
                resize_or_refuse(step.bytes, static_cast<size_t>(slices.slice_bytes * planes),
                                 name);
            } catch (const scan_error &e) {
                fail(e.what());
            }
            std::vector<std::string> failed(static_cast<size_t>(slab_count(planes)));
            for_slabs(planes, [&](int64_t a, int64_t b, int64_t slab) {
                failed[size_t(slab)] = read_stored_slices(
                    slices, from + a, from + b, step.bytes.data() + a * slices.slice_bytes);
            });
            for (const std::string &why : failed) {
                if (!why.empty()) fail(why);
            }
            return step;
        },
        o.level_value, name);
    image.unread = stored_slices();
    image.held_planes = 0;  // none at hand: the walk reads them
    *first = std::move(image);
}

// The scan for marching cubes' walk.  An OME-Zarr image or a plain NIfTI file
// whose samples pass a quarter of the walk's memory is read as it is walked,
// a step of planes at a time (in->planes_of): only its first plane is read
// here, for its type and geometry.  Of one read now, a split run's rank
// holds only the planes of its bands' cells (an idle rank, one plane): of
// an image only the chunks that hold them, of a compressed NIfTI its stream
// up to their end.  A DICOM series, read_dicom_for_walk.
scan_image read_scan_for_walk(const tool_options &o, scan_request &request, input_volume *in) {
    if (request.kind == scan_kind::dicom) {
        scan_image image;
        read_dicom_for_walk(o, request, in, &image);
        return image;
    }
    if (o.close || (request.kind != scan_kind::zarr && request.kind != scan_kind::nifti))
        return read_scan_saying_notes(o, request);
    const scan_image plane = first_plane_of(request);
    if (reads_planes(request) && past_the_budget(plane, walk_budget(o))) {
        scan_request steps = request;
        steps.plane_begin = 0;
        steps.plane_end = 1;
        scan_image image = read_scan_saying_notes(o, steps);  // its line and notes, once
        steps.progress = nullptr;
        in->planes_of = steps_read_by(
            [steps](int from, int planes) mutable {
                steps.plane_begin = from;
                steps.plane_end = int64_t(from) + planes;
                try {
                    return read_scan_image(steps);
                } catch (const scan_error &e) {
                    fail(e.what());
                }
            },
            o.level_value, o.input);
        return image;
    }
    const int64_t planes = plane.dims[2];
    if (kSplit && o.parts == 1 && planes >= 2 && planes <= INT_MAX) {
        int begin = 0, end = 0;
        band_share(isosurface_walk::band_count(static_cast<int>(planes)), the_ranks->rank(),
                   the_ranks->size(), &begin, &end);
        const int64_t cells = isosurface_walk::kBandCells;
        request.plane_begin = begin < end ? cells * begin : 0;
        request.plane_end = begin < end ? std::min(cells * end + 1, planes) : 1;
    }
    return read_scan_saying_notes(o, request);
}

// A scan on its own samples and grid, placed by its own geometry.
void read_scan_samples(const tool_options &o, scan_request &request, input_volume *in) {
    // The walk's counts and offsets are 64-bit: past what a volume file holds.
    request.any_size = true;
    scan_image image =
        o.smooth ? read_scan_saying_notes(o, request) : read_scan_for_walk(o, request, in);
    const std::string refusal = named_level_refusal(o.level_read, image.units, quoted(o.input));
    if (!refusal.empty()) fail(refusal);
    const double tilt = slice_tilt_degrees(image);
    if (tilt > 0) {
        print_progress("note: " + quoted(o.input) + " is tilted by " + degrees_text(tilt) +
                       " degrees (a tilted gantry): its surface is placed through the sheared "
                       "slice axis, with no resampling");
    }
    const double level = o.level_value;
    try {
        scan_samples taken = take_scan_samples(&image, level, o.input);
        in->samples = std::move(taken.bytes);
        in->walk = taken.walk;
        if (in->planes_of) {
            // Of its kind and level only: the planes come as the walk goes.
            in->samples = {};
            in->walk.data = nullptr;
            in->walk.first_plane = 0;
        }
        // (Of an image read in steps, only the first plane is at hand.)
        if (!in->planes_of && taken.not_a_number + taken.infinite > 0) {
            print_progress("note: " + std::to_string(taken.not_a_number) +
                           " voxel(s) not a number and " + std::to_string(taken.infinite) +
                           " infinite, of " +
                           std::to_string(image.dims[0] * image.dims[1] * image.dims[2]) +
                           ": NaN and -inf are below every level, +inf above");
        }
    } catch (const scan_error &e) {
        fail(e.what());
    }
    for (int a = 0; a < 3; ++a) in->dims[a] = static_cast<int>(image.dims[a]);
    placement_of(image, in->matrix);
    in->millimetres = in->scan = true;
    in->anatomical = image.anatomical;
    in->level_text = number(level) + (image.units.empty() ? "" : " " + image.units);
    in->level_said = level_words(o.level_read, image.units);
}

// A scan converted as the viewer converts it.
void read_viewer_scan(scan_request &request, input_volume *in) {
    converted_scan scan;
    try {
        scan = read_scan(request);
    } catch (const scan_error &e) {
        fail(e.what());
    }
    for (const std::string &w : scan.warnings) kTool.warn(w);
    std::printf("mapping: %s\n", scan.mapping.text().c_str());
    // The scan's own bytes, held once: the volume borrows them.
    in->v = volume_view(scan);
    in->samples = std::move(scan.voxels);
    in->v.voxels = in->samples.data();
    in->millimetres = true;
    in->anatomical = scan.anatomical;
    // Axis a's column: its direction times its spacing, as the scan's own surface.
    for (int a = 0; a < 3; ++a) {
        for (int r = 0; r < 3; ++r) in->matrix[r][a] = scan.direction[a][r] * scan.spacing[a];
        in->matrix[a][3] = scan.origin[a];
    }
}

input_volume read_input(const tool_options &o) {
    input_volume in;
    scan_request request;
    request.kind = recognise_scan(o.input);
    if (request.kind != scan_kind::none) {
        request.inputs = {o.input};
        request.series = o.series;
        request.scale = o.scale;
        request.volume = o.volume;
        request.progress = print_progress;
        request.verbose = o.verbose;
        in.reader_said = true;
        if (!o.viewer_surface) {
            read_scan_samples(o, request, &in);
            return in;
        }
        in.iso = byte_level(o);
        read_viewer_scan(request, &in);
    } else {
        in.iso = byte_level(o);
        in.v = read_placed_volume_file(o, in.matrix, &in.millimetres, &in.anatomical);
    }
    in.dims[0] = in.v.nx;
    in.dims[1] = in.v.ny;
    in.dims[2] = in.v.nz;
    // The viewer shows bytes above the level: between the last byte it leaves
    // out and the first it shows.
    in.walk = {in.v.voxels, sample_kind::u8, in.iso + 0.5};
    in.level_text = in.level_said = std::to_string(in.iso);
    return in;
}

// What the summary says of the file written: the surface's counts as
// written, and what only a whole mesh can tell.
struct written {
    surface_counts counts;
    uint64_t over_shared = 0, pinched = 0;  // measured where the mesh may not be manifold
    uint64_t self_intersecting = 0;         // pairs of triangles that cross, after --simplify
    std::string kept = "all components kept";
    surface_measures measures;  // of the triangles as written
    bool empty = false;         // one of --parts with no surface: not written
    bool cut = false;           // one of --parts: its planes between the parts cut it too
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The surface to write: the samples it is taken from (padded for --close), and
// how voxel indices become the output's positions.
struct surface_job {
    surface_job(const tool_options &options, input_volume &input)
        : o(options), format(mesh_format_info_of(options.format)), in(input) {}

    const tool_options &o;
    const mesh_format_info &format;
    input_volume &in;
    std::vector<unsigned char> pad;  // the padded samples, with --close
    walk_samples samples;
    int dims[3] = {0, 0, 0};
    double matrix[3][4] = {};
    const char *units = "";
    std::string comment;
    std::chrono::steady_clock::time_point start;

    // The samples marching cubes holds at a time: where they are a mapped
    // file's pages, which memory can take back, a quarter of the budget (the
    // bits, the surface's parts and the page cache's writes take the rest);
    // where they are in memory already, all at once.  The ranks of a split run
    // on one machine share what it may use; --memory is each one's.
    size_t band_bytes() const {
        if (!in.planes_of && (in.v.mapping == nullptr || !pad.empty())) return SIZE_MAX;
        const uint64_t budget = walk_budget(o);
        if (budget == 0) return mesh_extraction{}.band_bytes;
        return static_cast<size_t>(std::min<uint64_t>(budget / 4, SIZE_MAX));
    }
    // Frees the samples once the surface is out of them.
    void release() {
        release_volume(&in.v);
        in.samples = {};
        samples.data = nullptr;
        pad = {};
    }
    [[noreturn]] void empty() const {
        fail("the surface at " + in.level_said + " of " + quoted(o.input) +
             " is empty (no cell has voxels on both sides of it" +
             (in.thin() && !o.close
                  ? "; a scan of one slice has none, and --close gives it its slab"
                  : "") +
             "); nothing written");
    }
    void check_count(long long triangles) const {
        if (static_cast<uint64_t>(triangles) > format.most_triangles) {
            fail(std::string(format.description) + " holds at most " +
                 std::to_string(format.most_triangles) + " triangles; the surface has " +
                 std::to_string(triangles));
        }
    }
    [[noreturn]] void cannot_write() const { cannot_write(o.output); }
    [[noreturn]] void cannot_write(const std::string &output) const {
        fail("cannot write " + quoted(output) + ": " + std::strerror(errno));
    }
    // Says what the extraction found (the samples above for marching cubes'
    // only), then refuses a surface that is empty or more than the format holds.
    void found(const surface_counts &counts) const {
        if (!o.viewer_surface) {
            std::printf("  %llu voxels above %s\n", static_cast<unsigned long long>(counts.above),
                        in.level_said.c_str());
        }
        if (counts.triangles == 0) empty();
        check_count(counts.triangles);
        std::printf("  %lld triangles, %llu vertices (%.2f s)\n", counts.triangles,
                    static_cast<unsigned long long>(counts.vertices), seconds_since(start));
    }
};

// A surface that is only written, in a format that shares no vertices:
// straight from the walk into the file, never welded or held.
written write_streamed(surface_job &job, partial_file &out) {
    const tool_options &o = job.o;
    std::printf("extracting the surface at %s on %d thread(s) into %s...\n",
                job.in.level_said.c_str(), o.threads, o.output.c_str());
    std::fflush(stdout);
    streamed_stl stl(out.writer(), job.comment);
    written file;
    if (o.viewer_surface) {
        // As the viewer's surface always was: index times scale, plus offset.
        tetra_placement placement;
        for (int a = 0; a < 3; ++a) {
            placement.scale[a] = job.matrix[a][a];
            placement.offset[a] = job.matrix[a][3];
        }
        file.counts = stream_tetra_faces(
            static_cast<const unsigned char *>(job.samples.data), job.dims[0], job.dims[1],
            job.dims[2], static_cast<unsigned char>(job.in.iso), placement, o.threads, stl.tetra());
    } else {
        mesh_extraction extraction;
        extraction.threads = o.threads;
        extraction.progress = "extracting";
        extraction.bands = true;  // as write_welded's marching cubes
        extraction.band_bytes = job.band_bytes();
        extraction.planes_of = job.in.planes_of;
        file.counts = stream_cube_mesh(job.samples, job.dims[0], job.dims[1], job.dims[2],
                                       job.matrix, extraction, stl.cubes());
    }
    job.release();
    phase_done("extract and write");
    if (!stl.finish()) job.cannot_write();
    job.found(file.counts);
    file.measures = stl.measures();
    return file;
}

// The surface at the level as the faces of the voxels above it, smoothed
// (--smooth): closed by the volume's border.
mesh_status smoothed_level_mesh(surface_job &job, surface_mesh *mesh, surface_counts *counts) {
    const int threads = job.o.threads;
    if (!faces_can_number(job.dims)) {
        fail(quoted(job.o.input) +
             " has more voxel corners than the 2^31 the faces of --smooth can number; nothing "
             "written");
    }
    level_faces level = extract_level_faces(job.samples, job.dims, threads);
    counts->above = 0;
    for (const uint32_t x : level.inside) counts->above += x;
    label_surfaces &s = level.surfaces;
    if (!s.triangles.empty()) {
        std::printf("  smoothing...\n");
        std::fflush(stdout);
        const label_smoothing_counts held =
            smooth_label_surfaces(s, level.inside.data(), job.dims, threads, &level.start);
        if (held.points_held > 0) {
            std::printf("  %zu point(s) held back so that no face turns inward\n",
                        held.points_held);
        }
    }
    const size_t triangles = s.triangles.empty() ? 0 : s.triangles[0].size() / 3;
    counts->triangles = static_cast<long long>(triangles);
    counts->vertices = s.point_count();
    if (s.point_count() > 0xFFFFFFFFull) return mesh_status::too_many_vertices;
    mesh->positions.assign(s.positions.begin(), s.positions.end());
    if (triangles > 0) mesh->indices.assign(s.triangles[0].begin(), s.triangles[0].end());
    return mesh_status::ok;
}

// The surface as a welded mesh: marching cubes on the input's samples, or the
// viewer's surface; then what the options ask of it, and the file.
written write_welded(surface_job &job, partial_file &out) {
    const tool_options &o = job.o;
    std::printf("extracting the surface at %s on %d thread(s)...\n", job.in.level_said.c_str(),
                o.threads);
    std::fflush(stdout);
    written file;
    surface_mesh mesh;
    mesh_extraction extraction;
    extraction.threads = o.threads;
    extraction.progress = "extracting";
    // Marching cubes goes band by band, reading the volume in its order; the
    // viewer's surface as the viewer walks it.
    mesh_extraction in_bands = extraction;
    in_bands.bands = true;
    in_bands.band_bytes = job.band_bytes();
    in_bands.planes_of = job.in.planes_of;
    surface_counts &counts = file.counts;
    const mesh_status status =
        o.smooth ? smoothed_level_mesh(job, &mesh, &counts)
        : o.viewer_surface
            ? extract_tetra_mesh(static_cast<const unsigned char *>(job.samples.data), job.dims[0],
                                 job.dims[1], job.dims[2], static_cast<unsigned char>(job.in.iso),
                                 extraction, &mesh, &counts)
            : extract_cube_mesh(job.samples, job.dims[0], job.dims[1], job.dims[2], in_bands, &mesh,
                                &counts);
    job.release();
    phase_done("extract");
    if (status == mesh_status::too_many_vertices) {
        fail("the surface at " + job.in.level_said + " has " + std::to_string(counts.triangles) +
             " triangles and more vertices than a 32-bit index holds; nothing written");
    }
    job.found(counts);
    if (o.smooth) {
        // Closed by the volume's border as built; said as measured.
        const edge_census census = take_edge_census(mesh);
        counts.open_edges = census.open;
        file.over_shared = census.over_shared;
        file.pinched = census.pinched_vertices;
    }
    if (o.close) give_thin_axes_their_thickness(&mesh, job.in.dims);

    size_t components = 0;  // of the surface extracted
    if (o.largest) {
        components = keep_largest_component(&mesh);
        file.kept = "1 of " + std::to_string(components) + " component(s) kept";
        std::printf("  largest component: %zu triangles, %zu vertices\n", mesh.triangle_count(),
                    mesh.vertex_count());
        // Its open edges still lie on the sides of the volume.
        const float box_lo[3] = {0, 0, 0};
        const float box_hi[3] = {float(job.dims[0] - 1), float(job.dims[1] - 1),
                                 float(job.dims[2] - 1)};
        counts.open_edges = count_edges_on_box(mesh, box_lo, box_hi, o.threads);
    }
    if (o.viewer_surface && is_diagonal(job.matrix)) {
        // As the viewer's surface always was: index times scale, plus offset.
        double scale[3], offset[3];
        for (int a = 0; a < 3; ++a) {
            scale[a] = job.matrix[a][a];
            offset[a] = job.matrix[a][3];
        }
        transform_positions(&mesh, scale, offset);
    } else {
        place_positions(&mesh, job.matrix);
    }

    if (o.simplify > 0 && o.simplify < 1) {
        const size_t pieces = o.largest ? 1 : count_components(mesh);
        const double left = o.simplify * double(mesh.triangle_count());
        if (left < double(pieces)) {
            usage("--simplify " + number(o.simplify) + " would leave " + number(left) +
                  " triangle(s) of the " + std::to_string(mesh.triangle_count()) + " for " +
                  std::to_string(pieces) + " piece(s) of the surface: give at least " +
                  number(double(pieces) / double(mesh.triangle_count())));
        }
        std::printf("  simplifying to %s of the triangles...\n", number(o.simplify).c_str());
        std::fflush(stdout);
        const surface_mesh full = mesh;
        const simplify_result r = simplify_mesh(&mesh, o.simplify, o.threads);
        phase_done("simplify");
        if (mesh.triangle_count() == 0) {
            fail("--simplify " + number(o.simplify) + " leaves nothing of the surface at " +
                 job.in.level_said + " of " + quoted(o.input) + "; nothing written");
        }
        // Measured: how far the full surface's vertices lie from what is written.
        const double deviation = largest_distance(full, mesh, o.threads);
        phase_done("measure the deviation");
        std::printf(
            "  simplified from %zu to %zu triangles, %zu vertices; largest deviation %s %s\n",
            r.triangles_before, mesh.triangle_count(), mesh.vertex_count(),
            number(deviation).c_str(), job.units);
        const double asked = o.simplify * double(r.triangles_before);
        if (double(mesh.triangle_count()) > 1.1 * asked) {
            std::printf(
                "  kept more triangles than the ratio's %.0f where simplifying further would "
                "make the surface cut, pinch or flatten itself\n",
                asked);
        }
        if (r.flat_removed > 0)
            std::printf("  removed %zu triangle(s) of no area\n", r.flat_removed);
        file.self_intersecting = r.self_intersecting;
        // Measured again: no longer only along the sides, and a collapse may pinch.
        const edge_census census = take_edge_census(mesh);
        counts.open_edges = census.open;
        file.over_shared = census.over_shared;
        file.pinched = census.pinched_vertices;
        // The pieces of the file, which a simplification can join, split or drop.
        const size_t now = count_components(mesh);
        if (o.largest && now != 1) {
            file.kept = "1 of " + std::to_string(components) + " component(s) kept (" +
                        std::to_string(now) + " pieces after simplifying)";
        } else if (!o.largest && now < pieces) {
            file.kept = std::to_string(now) + " of " + std::to_string(pieces) +
                        " component(s) left after simplifying";
        } else if (!o.largest && now > pieces) {
            file.kept = "all " + std::to_string(pieces) + " components kept (" +
                        std::to_string(now) + " pieces after simplifying)";
        }
    }

    std::vector<float> normals;
    if (o.smooth_normals && job.format.vertex_normals) normals = vertex_normals(mesh);

    file.measures =
        measure_triangles([&](uint32_t v) { return mesh.positions.data() + 3 * size_t(v); },
                          mesh.indices.data(), mesh.triangle_count());
    std::printf("writing %s...\n", o.output.c_str());
    std::fflush(stdout);
    if (!write_mesh(out.writer(), o.format, mesh, normals.empty() ? nullptr : &normals, job.comment,
                    o.threads)) {
        job.cannot_write();
    }
    phase_done("write");
    counts.triangles = static_cast<long long>(mesh.triangle_count());
    counts.vertices = mesh.vertex_count();
    counts.box = bounding_box(mesh);
    return file;
}

// ---- Split over ranks: each rank its bands and its share of the file ----

// What a split run cannot do, each refused with why.
void refuse_what_splits_cannot(const tool_options &o) {
    if (o.labels) usage("--labels is not split over ranks: use voxsurf-mesh");
    if (o.largest || o.simplify > 0)
        usage(
            "--largest and --simplify need the whole mesh in one process, where each rank "
            "writes only its part: use voxsurf-mesh");
    if (o.smooth)
        usage(
            "--smooth moves points by their neighbours across the ranks' bands: use voxsurf-mesh");
    if (o.viewer_surface)
        usage("--viewer-surface walks the viewer's surface in one process: use voxsurf-mesh");
    if (o.format == mesh_format::obj)
        usage(
            "split over ranks, OUTPUT ends in .stl or .ply (an OBJ's lines have no fixed places)");
    if (o.smooth_normals && o.format == mesh_format::ply)
        usage("--smooth-normals sums faces across the ranks' bands: use voxsurf-mesh");
}

// The files of --parts N: OUTPUT's name with -1 to -N before its extension,
// numbered with as many digits as N has; OUTPUT itself for one.
std::vector<std::string> part_outputs(const std::string &output, int parts) {
    if (parts == 1) return {output};
    const std::string ext = lower_extension_of(output);
    const std::string stem = output.substr(0, output.size() - ext.size());
    const int digits = static_cast<int>(std::to_string(parts).size());
    std::vector<std::string> names;
    for (int p = 1; p <= parts; ++p) {
        std::string number = std::to_string(p);
        number.insert(0, size_t(digits) - number.size(), '0');
        names.push_back(stem + "-" + number + output.substr(output.size() - ext.size()));
    }
    return names;
}

// A rank's share: its bands of z, and the partial file rank 0 claimed, into
// which every rank writes.
struct rank_share {
    int band_begin = 0, band_end = 0;
    std::string partial;
    std::string output;  // the file it is written to
    int part_first = 0;  // the first band of the file's (--parts)
    int part_end = 0;    // and the band after its last
    bool parts = false;  // the output is one of several
};

// Where this rank's bytes go: rank 0's claimed output, or on the others that
// file opened again, its bytes flushed to the disk before rank 0 lands it.
class share_output {
  public:
    share_output(partial_file &out, const std::string &path, const std::string &output)
        : out_(out) {
        if (the_ranks->rank() == 0) return;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) fail("cannot write " + quoted(output) + ": " + std::strerror(errno));
        own_.reset(fd_);
    }
    ~share_output() {
        if (fd_ >= 0) ::close(fd_);
    }
    share_output(const share_output &) = delete;
    share_output &operator=(const share_output &) = delete;
    output_writer &writer() { return fd_ >= 0 ? own_ : out_.writer(); }
    // False, with errno, when this rank's bytes did not reach the disk.
    bool settle() {
        if (fd_ < 0) return true;
        if (own_.error() != 0) return own_.fail(own_.error());
        return ::fsync(fd_) == 0 || own_.fail(errno);
    }

  private:
    partial_file &out_;
    output_writer own_;
    int fd_ = -1;
};

mesh_extraction share_extraction(const surface_job &job, const rank_share &share,
                                 const char *progress, const char *split_progress) {
    mesh_extraction e;
    e.threads = job.o.threads;
    e.bands = true;
    e.band_bytes = job.band_bytes();
    e.planes_of = job.in.planes_of;
    e.band_begin = share.band_begin;
    e.band_end = share.band_end;
    e.own_first_plane = share.parts && share.band_begin == share.part_first;
    e.own_last_plane = share.parts && share.band_end == share.part_end;
    // Rank 0 says how far its own bands are, as that: the others' go alike.
    e.progress = the_ranks->rank() != 0   ? nullptr
                 : the_ranks->size() == 1 ? progress
                                          : split_progress;
    return e;
}

// A rank's part of the file as the ranks add it up: counts {vertices, open
// edges, whether it has points}, numbers {box lo, box hi, area, six volumes}.
rank_report part_report(const surface_counts &c, bool has_points, const surface_measures &m) {
    rank_report r;
    r.counts = {c.vertices, c.open_edges, has_points ? 1u : 0u};
    for (float x : c.box.lo) r.numbers.push_back(x);
    for (float x : c.box.hi) r.numbers.push_back(x);
    r.numbers.push_back(m.area);
    r.numbers.push_back(m.volume6);
    return r;
}

// Every rank's part, in rank order: counts summed, boxes joined, measures
// added.
void add_up(const std::vector<rank_report> &all, written *file) {
    bool any = false;
    file->counts.vertices = file->counts.open_edges = 0;
    file->measures = {};
    for (const rank_report &r : all) {
        file->counts.vertices += r.counts[0];
        file->counts.open_edges += r.counts[1];
        if (r.counts[2] != 0) {
            bounds b;
            for (int a = 0; a < 3; ++a) {
                b.lo[a] = static_cast<float>(r.numbers[a]);
                b.hi[a] = static_cast<float>(r.numbers[3 + a]);
            }
            join_bounds(b, &file->counts.box, &any);
        }
        file->measures.area += r.numbers[6];
        file->measures.volume6 += r.numbers[7];
    }
}

// The faces of the ranks below this one, and of all: each rank counts its
// bands first, so that it knows where its faces go.
void place_share(const std::vector<rank_report> &all, size_t field, uint64_t *before,
                 uint64_t *total) {
    *before = *total = 0;
    for (size_t r = 0; r < all.size(); ++r) {
        if (static_cast<int>(r) < the_ranks->rank()) *before += all[r].counts[field];
        *total += all[r].counts[field];
    }
}

// STL: counted, then streamed from the walk into the rank's share.
written write_split_stl(surface_job &job, partial_file &out, const rank_share &share) {
    // One rank holds every band: its faces' places are known as it walks.
    if (the_ranks->size() == 1 && !share.parts) return write_streamed(job, out);
    const tool_options &o = job.o;
    std::printf("extracting the surface at %s on %d rank(s), %d thread(s) each, into %s...\n",
                job.in.level_said.c_str(), the_ranks->size(), o.threads, share.output.c_str());
    std::fflush(stdout);
    mesh_extraction extraction =
        share_extraction(job, share, "counting", "counting rank 0's bands");
    const surface_counts counted =
        count_cube_mesh(job.samples, job.dims[0], job.dims[1], job.dims[2], extraction);
    rank_report mine;
    mine.counts = {static_cast<uint64_t>(counted.triangles), counted.above};
    const std::vector<rank_report> all = meet(mine);
    uint64_t first = 0, total = 0, above_before = 0, above = 0;
    place_share(all, 0, &first, &total);
    place_share(all, 1, &above_before, &above);
    phase_done("count");
    // Said and refused alike on every rank, as a whole run says them.
    std::printf("  %llu voxels above %s\n", static_cast<unsigned long long>(above),
                job.in.level_said.c_str());
    written file;
    if (total == 0 && share.parts) {
        file.empty = true;
        return file;
    }
    if (total == 0) job.empty();
    job.check_count(static_cast<long long>(total));

    share_output to(out, share.partial, share.output);
    streamed_stl stl(to.writer(), job.comment,
                     stl_share{static_cast<long long>(first), static_cast<long long>(total)});
    extraction.progress =
        share_extraction(job, share, "extracting", "extracting rank 0's bands").progress;
    const surface_counts part = stream_cube_mesh(job.samples, job.dims[0], job.dims[1], job.dims[2],
                                                 job.matrix, extraction, stl.cubes());
    phase_done("extract and write");
    if (!stl.finish() || !to.settle()) job.cannot_write(share.output);
    add_up(meet(part_report(part, part.triangles > 0, stl.measures())), &file);
    file.counts.triangles = static_cast<long long>(total);
    file.counts.above = above;
    std::printf("  %lld triangles, %llu vertices (%.2f s)\n", file.counts.triangles,
                static_cast<unsigned long long>(file.counts.vertices), seconds_since(job.start));
    return file;
}

// PLY: each rank welds its part, numbers it after the parts below and takes
// their numbers for the points on its first plane, then writes its
// vertices and faces at their places.
written write_split_ply(surface_job &job, partial_file &out, const rank_share &share) {
    const tool_options &o = job.o;
    std::printf("extracting the surface at %s on %d rank(s), %d thread(s) each...\n",
                job.in.level_said.c_str(), the_ranks->size(), o.threads);
    std::fflush(stdout);
    mesh_extraction extraction =
        share_extraction(job, share, "extracting", "extracting rank 0's bands");
    split_ends ends;
    extraction.ends = &ends;
    surface_mesh mesh;
    surface_counts counts;
    const mesh_status status = extract_cube_mesh(job.samples, job.dims[0], job.dims[1], job.dims[2],
                                                 extraction, &mesh, &counts);
    phase_done("extract");
    auto too_many = [&](long long triangles) {
        fail("the surface at " + job.in.level_said + " has " + std::to_string(triangles) +
             " triangles and more vertices than a 32-bit index holds; nothing written");
    };
    if (status == mesh_status::too_many_vertices) too_many(counts.triangles);
    rank_report mine;
    mine.counts = {static_cast<uint64_t>(counts.triangles), counts.vertices - ends.first.size(),
                   counts.above};
    const std::vector<rank_report> all = meet(mine);
    written file;
    uint64_t first_triangle = 0, first_vertex = 0, triangles = 0, vertices = 0, before = 0;
    place_share(all, 0, &first_triangle, &triangles);
    place_share(all, 1, &first_vertex, &vertices);
    place_share(all, 2, &before, &file.counts.above);
    if (triangles == 0 && share.parts) {
        std::printf("  %llu voxels above %s\n", static_cast<unsigned long long>(file.counts.above),
                    job.in.level_said.c_str());
        file.empty = true;
        return file;
    }
    // The points on the plane between two ranks' parts are the lower one's.
    const std::vector<plane_vertex> below =
        the_ranks->pass_up(numbered_last(ends, first_vertex), share.band_begin == share.band_end);
    file.counts.triangles = static_cast<long long>(triangles);
    file.counts.vertices = vertices;
    if (vertices > 0xFFFFFFFFull) too_many(file.counts.triangles);
    job.found(file.counts);

    if (o.close) give_thin_axes_their_thickness(&mesh, job.in.dims);
    place_positions(&mesh, job.matrix);
    const surface_measures measures =
        measure_triangles([&](uint32_t v) { return mesh.positions.data() + 3 * size_t(v); },
                          mesh.indices.data(), mesh.triangle_count());
    if (!number_split_part(&mesh, ends, below, first_vertex))
        fail("the part of rank " + std::to_string(the_ranks->rank()) +
             " does not meet the part below it; nothing written");
    std::printf("writing %s...\n", share.output.c_str());
    std::fflush(stdout);
    const ply_layout layout = ply_layout_of(vertices, triangles, false, job.comment);
    share_output to(out, share.partial, share.output);
    output_writer &w = to.writer();
    if ((the_ranks->rank() == 0 &&
         (!w.reserve(layout.end) || !w.write(layout.header.data(), layout.header.size(), 0))) ||
        !write_ply_part(w, layout, first_vertex, first_triangle, mesh, nullptr, o.threads) ||
        !to.settle()) {
        job.cannot_write(share.output);
    }
    phase_done("write");
    surface_counts part;
    part.vertices = mesh.vertex_count();
    part.open_edges = counts.open_edges;
    if (part.vertices > 0) part.box = bounding_box(mesh);
    add_up(meet(part_report(part, part.vertices > 0, measures)), &file);
    return file;
}

void print_summary(const surface_job &job, const written &file, long bytes,
                   const std::string &output) {
    const bounds &box = file.counts.box;
    std::printf(
        "wrote %s: %llu triangles, %llu vertices, %s, bounding box %s %s %s to %s %s %s %s, "
        "%ld bytes, %.2f s\n",
        output.c_str(), static_cast<unsigned long long>(file.counts.triangles),
        static_cast<unsigned long long>(file.counts.vertices), file.kept.c_str(),
        number(box.lo[0]).c_str(), number(box.lo[1]).c_str(), number(box.lo[2]).c_str(),
        number(box.hi[0]).c_str(), number(box.hi[1]).c_str(), number(box.hi[2]).c_str(), job.units,
        bytes, seconds_since(job.start));
    // A closed surface's volume; an open one encloses none.  Large ones in
    // whole units, not in an exponent.
    auto measure = [](double x) {
        char text[48];
        std::snprintf(text, sizeof text, std::fabs(x) >= 1e6 ? "%.0f" : "%.6g", x);
        return std::string(text);
    };
    const std::string area = "area " + measure(file.measures.area) + " " + job.units + "^2";
    std::string measures = "measures: " + area + "; no enclosed volume: the surface is ";
    if (file.over_shared > 0 || file.pinched > 0) {
        std::printf(
            "not manifold: %llu edges shared by more than two triangles, %llu vertices "
            "where sheets of triangles touch, %llu open edges\n",
            static_cast<unsigned long long>(file.over_shared),
            static_cast<unsigned long long>(file.pinched),
            static_cast<unsigned long long>(file.counts.open_edges));
        measures += "not manifold";
    } else if (file.counts.open_edges == 0) {
        std::printf("closed: every edge is shared by two triangles\n");
        measures = "measures: enclosed volume " + measure(file.measures.volume()) + " " +
                   job.units + "^3, " + area;
    } else {
        std::printf("open: %llu boundary edges, where the volume's border %s the surface%s\n",
                    static_cast<unsigned long long>(file.counts.open_edges),
                    file.cut ? "and the planes between the parts cut" : "cuts",
                    job.o.close || file.cut ? "" : " (--close closes it)");
        measures += "open";
    }
    std::printf("%s\n", measures.c_str());
    if (file.self_intersecting > 0) {
        std::printf("self-intersecting: %llu pairs\n",
                    static_cast<unsigned long long>(file.self_intersecting));
    }
}

// ---- Label maps: one surface per label ----

// A label map, where its voxels lie, and what it says of its labels itself.
struct label_input {
    // The maps: one, or for a segmentation whose segments overlap, one per
    // layer of segments that do not.
    std::vector<label_map> maps;
    double matrix[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    bool millimetres = false;
    bool anatomical = true;                 // as input_volume's
    std::map<int64_t, label_style> styles;  // a segmentation's own names and colours
};

// Why an input without an anatomical frame has no LPS.
std::string frameless(const tool_options &o) {
    // An OME-Zarr image, or a volume file imported from one.
    return quoted(o.input) + " has no anatomical frame (OME-Zarr has none) to turn to LPS";
}

label_input read_label_input(const tool_options &o) {
    label_input in;
    scan_request request;
    request.kind = recognise_scan(o.input);
    if (request.kind == scan_kind::nifti || request.kind == scan_kind::zarr) {
        request.inputs = {o.input};
        request.volume = o.volume;
        request.scale = o.scale;
        request.progress = print_progress;
        const scan_image image = read_scan_saying_notes(o, request);
        try {
            in.maps.push_back(labels_of_image(image, quoted(o.input), o.threads));
        } catch (const label_error &e) {
            fail(e.what());
        }
        placement_of(image, in.matrix);
        in.millimetres = true;
        in.anatomical = image.anatomical;
        return in;
    }
    // The NIfTI reader says its own reading line; the others are said here.
    print_progress("reading " + o.input + "...");
    if (request.kind != scan_kind::none) {
        struct stat st {};
        if (::stat(o.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fail(quoted(o.input) +
                 " is a folder: --labels takes the file of a DICOM Segmentation itself, a NIfTI "
                 "label map or a volume file");
        }
        dicom_segmentation seg;
        try {
            seg = read_dicom_segmentation(o.input);
        } catch (const scan_error &e) {
            fail(e.what());
        }
        if (!seg.is_segmentation) {
            fail(quoted(o.input) +
                 " is a DICOM image, not a label map: --labels takes a NIfTI label map, the "
                 "file of a DICOM Segmentation or a volume file");
        }
        for (const segment_style &s : seg.segments) {
            label_style style;
            style.name = s.label;
            if (s.has_colour) {
                style.rgb = srgb_of_dicom_lab(s.lab);
                style.has_colour = true;
            }
            in.styles[s.number] = style;
        }
        if (seg.layers.size() > 1) {
            std::printf("  its segments overlap: %zu layers of segments that do not\n",
                        seg.layers.size());
        }
        for (const scan_image &layer : seg.layers) {
            try {
                in.maps.push_back(labels_of_image(layer, quoted(o.input), o.threads));
            } catch (const label_error &e) {
                fail(e.what());
            }
        }
        placement_of(seg.layers.front(), in.matrix);
        in.millimetres = true;
        return in;
    }
    volume_data v = read_placed_volume_file(o, in.matrix, &in.millimetres, &in.anatomical);
    const int dims[3] = {v.nx, v.ny, v.nz};
    try {
        in.maps.push_back(labels_of_bytes(v.voxels, dims, quoted(o.input), o.threads));
    } catch (const label_error &e) {
        fail(e.what());
    }
    release_volume(&v);
    return in;
}

// Label values as a short list: "1-3, 7, 9", at most `most` runs of them
// before "and N more".
std::string value_list(const std::vector<int64_t> &values, size_t most = SIZE_MAX) {
    std::string text;
    size_t runs = 0;
    for (size_t i = 0; i < values.size();) {
        if (runs++ == most) {
            text += " and " + std::to_string(values.size() - i) + " more";
            break;
        }
        size_t j = i;
        while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(values[i]);
        if (j > i) text += "-" + std::to_string(values[j]);
        i = j + 1;
    }
    return text;
}

// The names and colours of the labels met, from the table, the input's own,
// or the palette.
std::map<int64_t, label_style> label_styles(const tool_options &o, const label_input &in,
                                            const std::vector<int64_t> &values) {
    std::string path = o.names;
    if (path.empty() && in.styles.empty()) {
        path = table_beside(o.input);
        if (!path.empty())
            std::printf("names and colours from %s, found beside the input\n", path.c_str());
    }
    colour_table table;
    if (!path.empty()) {
        try {
            table = read_colour_table(path);
        } catch (const table_error &e) {
            fail(e.what());
        }
        if (!o.names.empty()) std::printf("names and colours from %s\n", path.c_str());
        std::printf("  %zu labels named (%s table)\n", table.labels.size(), table.format.c_str());
        std::vector<int64_t> lacking;
        for (const auto &[value, style] : table.labels) {
            if (value != 0 && !std::binary_search(values.begin(), values.end(), value))
                lacking.push_back(value);
        }
        if (!lacking.empty()) {
            std::printf("  the table names %zu label(s) the volume lacks: %s\n", lacking.size(),
                        value_list(lacking, 16).c_str());
        }
    }
    std::map<int64_t, label_style> styles;
    for (const int64_t value : values) {
        label_style s;
        if (auto it = table.labels.find(value); it != table.labels.end()) {
            s = it->second;
        } else if (auto own = in.styles.find(value); own != in.styles.end()) {
            s = own->second;
        }
        if (s.name.empty()) s.name = std::to_string(value);
        if (!s.has_colour) s.rgb = palette_colour(value);
        styles[value] = s;
    }
    return styles;
}

// The outputs of a label run, claimed before the work.
struct label_outputs {
    partial_file main;         // the file, or the OBJ
    partial_file mtl;          // beside an OBJ
    std::string mtl_path;      // the MTL's path, as the OBJ names it
    std::string folder;        // of the STLs
    bool made_folder = false;  // this run made it
    std::vector<std::unique_ptr<partial_file>> stls;
    std::vector<std::string> landed;  // this run's files already landed

    // Removes what this run landed, so that a failure leaves none of its files.
    void undo() {
        for (const std::string &path : landed) ::unlink(path.c_str());
        landed.clear();
        stls.clear();
        if (made_folder) ::rmdir(folder.c_str());
    }
};

void claim_label_outputs(const tool_options &o, label_outputs *out) {
    if (o.label_format == label_output::stl_folder) {
        out->folder = o.output;
        while (out->folder.size() > 1 && out->folder.back() == '/') out->folder.pop_back();
        struct stat st {};
        if (::stat(out->folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            fail(quoted(o.output) + " exists and is not a folder");
        return;
    }
    if (!out->main.open(o.output, o.force)) fail(out->main.why());
    if (!out->main.note().empty()) kTool.warn(out->main.note());
    if (o.label_format == label_output::obj) {
        out->mtl_path = o.output.substr(0, o.output.size() - 4) + ".mtl";
        if (!out->mtl.open(out->mtl_path, o.force)) fail(out->mtl.why());
        if (!out->mtl.note().empty()) kTool.warn(out->mtl.note());
    }
}

// Each label's file in the folder: INDEX-NAME.stl.
std::string stl_name(const label_part &p) {
    return std::to_string(p.label) + "-" + identifier(p.name) + ".stl";
}

// Enough descriptors for a folder of `files` partial files, each held with
// its lock until all land.
void allow_open_files(size_t files) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t want = rlim_t(files) * 2 + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
            fail("a folder of " + std::to_string(files) + " STLs needs " + std::to_string(want) +
                 " open files, and the limit is " + std::to_string(limit.rlim_cur) +
                 " (ulimit -n); nothing written");
        }
    }
}

int run_labels(const tool_options &o, std::chrono::steady_clock::time_point start) {
    label_outputs out;
    claim_label_outputs(o, &out);
    scan_request request;
    request.inputs = {o.input};
    request.scale = o.scale;
    const std::vector<std::string> inputs = scan_files(request);
    if (o.label_format != label_output::stl_folder) {
        const std::string input = input_overwritten(out.main.target(), inputs);
        if (!input.empty())
            fail(quoted(o.output) + " is the input " + quoted(input) + ": choose another output");
    }
    input_watch watched;
    watched.watch(inputs);
    // Failures from here on leave none of this run's files.
    struct undo_on_exit {
        label_outputs *out;
        bool done = false;
        ~undo_on_exit() {
            if (!done) out->undo();
        }
    } guard{&out};
    // The reason taken by value: it may be a partial file's, which undo() ends.
    auto failed = [&](std::string why) {
        out.undo();
        fail(why);
    };

    label_input in = read_label_input(o);
    if (o.lps && !in.anatomical) fail("--space LPS: " + frameless(o));
    std::vector<label_map> &maps = in.maps;
    auto values_of_all = [&] {
        std::vector<int64_t> values;
        for (const label_map &m : maps)
            values.insert(values.end(), m.values.begin(), m.values.end());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    };
    std::vector<int64_t> values = values_of_all();
    const int *dims = maps.front().dims;
    std::printf("  %d x %d x %d voxels, %zu label(s): %s\n", dims[0], dims[1], dims[2],
                values.size(), value_list(values, 8).c_str());
    if (values.empty())
        failed(quoted(o.input) + " has no voxel of a label other than 0; nothing written");
    if (o.has_selection) {
        for (label_map &m : maps) {
            std::vector<bool> keep(m.values.size());
            for (size_t l = 0; l < keep.size(); ++l) keep[l] = o.selection.picks(m.values[l]);
            keep_labels(&m, keep);
        }
        const std::vector<int64_t> picked = values_of_all();
        if (picked.empty()) {
            failed("--label picks none of the labels of " + quoted(o.input) + " (" +
                   value_list(values, 8) + "); nothing written");
        }
        values = picked;
        std::printf("  %zu label(s) picked: %s\n", values.size(), value_list(values, 8).c_str());
    }
    const std::map<int64_t, label_style> styles = label_styles(o, in, values);
    phase_done("read the input");

    const bool glb = o.label_format == label_output::glb;
    double matrix[3][4];
    output_placement(in.matrix, o.voxel_units, 0, o.lps && !glb, matrix);
    bool finite = true;
    for (const auto &row : matrix) {
        for (double x : row) finite = finite && std::isfinite(x);
    }
    if (!finite || placement_determinant(matrix) == 0)
        failed(quoted(o.input) + " places its voxels on no proper grid; use --voxel-units");
    const char *units = o.voxel_units ? "voxel units" : in.millimetres ? "mm" : "world units";
    if (glb && !in.millimetres)
        std::printf("  note: %s gives no millimetres: its world units are taken as millimetres\n",
                    o.input.c_str());

    // Each map's surfaces, placed in the output's frame, the faces turned
    // where it mirrors; then all of them on one list of points.
    std::vector<label_surfaces> layers(maps.size());
    std::map<int64_t, uint64_t> voxels_of;
    std::printf("extracting %zu surface(s) on %d thread(s)...\n", values.size(), o.threads);
    std::fflush(stdout);
    for (size_t m = 0; m < maps.size(); ++m) {
        label_surfaces &surfaces = layers[m];
        surfaces = extract_label_faces(maps[m].ids.data(), maps[m].dims, o.threads);
        phase_done("extract");
        if (o.smooth) {
            if (m == 0) {
                std::printf("smoothing...\n");
                std::fflush(stdout);
            }
            const label_smoothing_counts c =
                smooth_label_surfaces(surfaces, maps[m].ids.data(), maps[m].dims, o.threads);
            phase_done("smooth");
            if (c.points_held > 0)
                std::printf("  %zu point(s) held back so that no face turns into its label\n",
                            c.points_held);
        }
        maps[m].ids = {};
        for (size_t l = 0; l < maps[m].values.size(); ++l)
            voxels_of[maps[m].values[l]] = maps[m].voxels[l];
        place_points(matrix, surfaces.positions.data(), surfaces.point_count());
        if (mirrors(matrix)) {
            for (auto &t : surfaces.triangles) {
                for (size_t f = 0; f + 2 < t.size(); f += 3) std::swap(t[f + 1], t[f + 2]);
            }
        }
        if (glb) {
            for (size_t v = 0; v < surfaces.point_count(); ++v) {
                float *p = &surfaces.positions[3 * v];
                const double ras[3] = {p[0], p[1], p[2]};
                glb_position(ras, p);
            }
        }
    }
    fresh_vector<float> all_positions;
    std::vector<std::vector<uint32_t>> moved;  // the triangles of layers after the first
    label_meshes meshes;
    if (layers.size() == 1) {
        meshes.positions = layers[0].positions.data();
        meshes.points = layers[0].point_count();
    } else {
        for (const label_surfaces &s : layers) {
            all_positions.insert(all_positions.end(), s.positions.begin(), s.positions.end());
        }
        meshes.positions = all_positions.data();
        meshes.points = all_positions.size() / 3;
        if (meshes.points > 0xFFFFFFFFull)
            failed("the surfaces have more points than a 32-bit index holds");
    }
    uint32_t offset = 0;
    for (size_t m = 0; m < layers.size(); ++m) {
        for (size_t l = 0; l < layers[m].labels.size(); ++l) {
            const int64_t value = maps[m].values[layers[m].labels[l] - 1];
            label_part part;
            part.label = value;
            part.name = styles.at(value).name;
            part.rgb = styles.at(value).rgb;
            const auto &t = layers[m].triangles[l];
            if (offset == 0) {
                part.indices = t.data();
            } else {
                moved.emplace_back(t.begin(), t.end());
                for (uint32_t &v : moved.back()) v += offset;
                part.indices = moved.back().data();
            }
            part.triangles = t.size() / 3;
            meshes.parts.push_back(part);
        }
        offset += uint32_t(layers[m].point_count());
    }
    std::sort(meshes.parts.begin(), meshes.parts.end(),
              [](const label_part &a, const label_part &b) { return a.label < b.label; });

    const std::string frame = o.voxel_units || !in.anatomical ? ""
                              : o.lps                         ? "SPACE=LPS "
                                                              : "SPACE=RAS ";
    const std::string comment = frame + "voxsurf-mesh " VOXSURF_VERSION ", " + units + ", labels";
    std::printf("writing %s...\n", o.output.c_str());
    std::fflush(stdout);
    auto cannot = [&](const std::string &path, int error) {
        failed("cannot write " + quoted(path) + ": " + std::strerror(error));
    };
    uint64_t bytes = 0;
    switch (o.label_format) {
        case label_output::glb:
            if (!write_glb(out.main.writer(), meshes,
                           "voxsurf-mesh " VOXSURF_VERSION
                           "; glTF frame: metres, +X the patient's left, +Y superior, +Z anterior",
                           o.threads))
                cannot(o.output, errno);
            break;
        case label_output::threemf: {
            std::string why;
            if (!write_3mf(out.main.writer(), meshes, comment, "voxsurf-mesh " VOXSURF_VERSION,
                           &why)) {
                if (!why.empty()) failed("cannot write " + quoted(o.output) + ": " + why);
                cannot(o.output, errno);
            }
            break;
        }
        case label_output::ply:
            if (!write_label_ply(out.main.writer(), meshes, comment, o.threads))
                cannot(o.output, errno);
            break;
        case label_output::obj: {
            const size_t slash = out.mtl_path.rfind('/');
            const std::string mtl_name =
                slash == std::string::npos ? out.mtl_path : out.mtl_path.substr(slash + 1);
            if (!write_label_mtl(out.mtl.writer(), meshes, comment)) cannot(out.mtl_path, errno);
            if (!write_label_obj(out.main.writer(), meshes, mtl_name, comment))
                cannot(o.output, errno);
            bytes += out.mtl.writer().end();
            break;
        }
        case label_output::stl_folder:
            allow_open_files(meshes.parts.size());
            // Made only now, so that a run that fails before has made nothing.
            if (::mkdir(out.folder.c_str(), 0777) == 0) {
                out.made_folder = true;
            } else if (errno != EEXIST) {
                failed("cannot make the folder " + quoted(o.output) + ": " + std::strerror(errno));
            }
            for (const label_part &p : meshes.parts) {
                const std::string path = out.folder + "/" + stl_name(p);
                // Held by the run from the start, so that a failure removes it
                // before the folder.
                out.stls.push_back(std::make_unique<partial_file>());
                partial_file &file = *out.stls.back();
                if (!file.open(path, o.force)) failed(file.why());
                if (!write_stl_triangles(file.writer(), meshes.positions, p.indices, p.triangles,
                                         comment + ", label " + std::to_string(p.label), o.threads))
                    cannot(path, errno);
                bytes += file.writer().end();
                if (!file.finish()) failed(file.why());
            }
            break;
    }
    phase_done("write");
    if (o.label_format != label_output::stl_folder) {
        bytes += out.main.writer().end();
        if (o.label_format == label_output::obj && !out.mtl.finish()) failed(out.mtl.why());
        if (!out.main.finish()) failed(out.main.why());
    }
    const std::string changed = watched.changed();
    if (!changed.empty()) failed(quoted(changed) + " changed while it was read; nothing written");
    // Landing: the MTL before its OBJ, the folder's files one by one.
    if (o.label_format == label_output::obj) {
        if (!out.mtl.land()) failed(out.mtl.why());
        out.landed.push_back(out.mtl_path);
    }
    if (o.label_format == label_output::stl_folder) {
        for (size_t l = 0; l < out.stls.size(); ++l) {
            if (!out.stls[l]->land()) failed(out.stls[l]->why());
            out.landed.push_back(out.folder + "/" + stl_name(meshes.parts[l]));
        }
    } else if (!out.main.land()) {
        failed(out.main.why());
    }
    guard.done = true;
    phase_done("flush to disk");

    // What was written, measured on it.
    const double voxel_volume = std::fabs(placement_determinant(in.matrix));
    const double to_mm3 = glb ? 1e9 : 1;  // the glTF frame's metres
    const char *volume_units = o.voxel_units           ? "voxel units^3"
                               : in.millimetres || glb ? "mm^3"
                                                       : "world units^3";
    const double voxel_scale = o.voxel_units ? 1 : voxel_volume;
    size_t triangles = 0, open = 0;
    std::vector<char> closed_flags(meshes.parts.size());
    for_slabs(
        static_cast<int64_t>(meshes.parts.size()),
        [&](int64_t first, int64_t last, int64_t) {
            std::vector<uint32_t> scratch(meshes.points, UINT32_MAX);
            for (int64_t l = first; l < last; ++l) {
                const label_part &p = meshes.parts[size_t(l)];
                closed_flags[size_t(l)] = is_closed_surface(p.indices, p.triangles, &scratch);
            }
        },
        o.threads);
    for (size_t l = 0; l < meshes.parts.size(); ++l) {
        const label_part &p = meshes.parts[l];
        const bool closed = closed_flags[l] != 0;
        open += !closed;
        triangles += p.triangles;
        const double enclosed =
            enclosed_volume([&](uint32_t v) { return meshes.positions + 3 * size_t(v); }, p.indices,
                            p.triangles) *
            to_mm3;
        const double voxels = double(voxels_of[p.label]) * voxel_scale;
        std::printf("  %" PRId64 " %s: %zu triangles, %s, enclosing %s %s (its voxels: %s)\n",
                    p.label, p.name.c_str(), p.triangles, closed ? "closed" : "open",
                    number(enclosed).c_str(), volume_units, number(voxels).c_str());
    }
    phase_done("measure what was written");
    std::printf("wrote %s: %zu surface(s), %zu triangles, %zu points, %s, %llu bytes, %.2f s\n",
                o.output.c_str(), meshes.parts.size(), triangles, meshes.points,
                open == 0 ? "every surface closed" : (std::to_string(open) + " open").c_str(),
                static_cast<unsigned long long>(bytes), seconds_since(start));
    return 0;
}

}  // namespace

int run(int argc, char **argv) {
    const auto start = std::chrono::steady_clock::now();
    const tool_options o = parse(argc, argv);
    if (kSplit) refuse_what_splits_cannot(o);
    if (o.labels) return run_labels(o, start);
    const bool zero = the_ranks->rank() == 0;
    // The output is claimed before the work, so that one that cannot be
    // written fails at once: by rank 0, for every rank of a split run.
    const std::vector<std::string> outputs = part_outputs(o.output, o.parts);
    std::vector<std::unique_ptr<partial_file>> outs;
    for (size_t p = 0; p < outputs.size(); ++p) outs.push_back(std::make_unique<partial_file>());
    partial_file &out = *outs[0];
    scan_request request;
    request.inputs = {o.input};
    request.scale = o.scale;
    const std::vector<std::string> inputs = scan_files(request);
    for (size_t p = 0; p < outputs.size() && zero; ++p) {
        if (!outs[p]->open(outputs[p], o.force)) fail(outs[p]->why());
        if (!outs[p]->note().empty()) kTool.warn(outs[p]->note());
        const std::string input = input_overwritten(outs[p]->target(), inputs);
        if (!input.empty()) {
            fail(quoted(outputs[p]) + " is the input " + quoted(input) + ": choose another output");
        }
    }
    input_watch watched;
    watched.watch(inputs);

    input_volume in = read_input(o);
    phase_done("read the input");
    if (o.lps && !in.anatomical) fail("--space LPS: " + frameless(o));
    // A scan's reader has said its reading line; this is its continuation.
    if (in.reader_said)
        std::printf("  %d x %d x %d voxels", in.dims[0], in.dims[1], in.dims[2]);
    else
        std::printf("reading %s: %d x %d x %d voxels", o.input.c_str(), in.dims[0], in.dims[1],
                    in.dims[2]);
    if (!in.scan) {
        std::printf(", voxel size %s x %s x %s\n", number(in.matrix[0][0]).c_str(),
                    number(in.matrix[1][1]).c_str(), number(in.matrix[2][2]).c_str());
    } else {
        const auto &m = in.matrix;
        std::printf(", spacing %s x %s x %s mm%s\n",
                    number(std::hypot(m[0][0], m[1][0], m[2][0])).c_str(),
                    number(std::hypot(m[0][1], m[1][1], m[2][1])).c_str(),
                    number(std::hypot(m[0][2], m[1][2], m[2][2])).c_str(),
                    in.diagonal() ? "" : ", oblique");
    }
    bool finite = true;
    for (const auto &row : in.matrix) {
        for (double x : row) finite = finite && std::isfinite(x);
    }
    // A volume file's voxel sizes: a scan's axes may point any way.
    const bool positive = in.matrix[0][0] > 0 && in.matrix[1][1] > 0 && in.matrix[2][2] > 0;
    if (!o.voxel_units && (!finite || (!in.scan && !positive))) {
        fail(quoted(o.input) +
             " has voxel sizes that are not all positive numbers; use --voxel-units");
    }
    if (o.close && (in.dims[0] > 2147483645 || in.dims[1] > 2147483645 || in.dims[2] > 2147483645))
        fail(quoted(o.input) + " is too large to pad for --close");
    // Every rank has its input, and rank 0 the output, whose partial file it
    // names to the others.
    rank_report claimed;
    for (size_t p = 0; p < outs.size() && zero; ++p) claimed.text += outs[p]->partial_path() + "\n";
    std::vector<std::string> partials;
    const std::string said = meet(claimed)[0].text;
    for (size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
        partials.push_back(said.substr(at, end - at));

    surface_job job(o, in);
    job.start = start;
    // Into the output's frame, back by the padding layer of --close.
    output_placement(in.matrix, o.voxel_units, o.close ? 1 : 0, o.lps, job.matrix);
    job.units = o.voxel_units ? "voxel units" : in.millimetres ? "mm" : "world units";
    // The frame first, where other tools look for it and nothing can cut it;
    // never the input's name, which for a scan is often a patient's.  A split
    // run's file is voxsurf-mesh's, byte for byte.
    job.comment = std::string(o.voxel_units || !in.anatomical ? ""
                              : o.lps                         ? "SPACE=LPS "
                                                              : "SPACE=RAS ") +
                  "voxsurf-mesh " VOXSURF_VERSION ", " + job.units + ", level " + in.level_text;
    if (o.smooth_normals && !job.format.vertex_normals) {
        std::printf("  %s keeps one normal per face: --smooth-normals does not apply\n",
                    job.format.name);
    }
    job.samples = in.walk;
    std::copy(in.dims, in.dims + 3, job.dims);
    if (o.close) {
        job.pad = pad_samples(in.walk, in.dims);
        job.samples.data = job.pad.data();
        for (int &d : job.dims) d += 2;
    }

    std::vector<written> files(outs.size());
    std::vector<long> bytes(outs.size(), 0);
    if (kSplit) {
        // Each file of its group of bands, in turn, every rank taking its
        // share of each group.
        const int bands = isosurface_walk::band_count(job.dims[2]);
        for (size_t p = 0; p < outs.size(); ++p) {
            rank_share share;
            share.partial = partials[p];
            share.output = outputs[p];
            share.parts = outs.size() > 1;
            int first = 0, end = 0, begin = 0, past = 0;
            band_share(bands, static_cast<int>(p), static_cast<int>(outs.size()), &first, &end);
            band_share(end - first, the_ranks->rank(), the_ranks->size(), &begin, &past);
            share.part_first = first;
            share.part_end = end;
            share.band_begin = first + begin;
            share.band_end = first + past;
            if (share.parts) {
                // In the input's planes: --close's layer is not one of them.
                const int64_t cells = isosurface_walk::kBandCells, pad = o.close ? 1 : 0;
                const int64_t last = in.dims[2] - 1;
                std::printf(
                    "part %zu of %zu: planes of z %lld to %lld\n", p + 1, outs.size(),
                    static_cast<long long>(std::clamp<int64_t>(cells * first - pad, 0, last)),
                    static_cast<long long>(std::clamp<int64_t>(
                        std::min<int64_t>(cells * end, job.dims[2] - 1) - pad, 0, last)));
            }
            files[p] = o.format == mesh_format::stl ? write_split_stl(job, *outs[p], share)
                                                    : write_split_ply(job, *outs[p], share);
            files[p].cut = share.parts;
            // What every rank wrote: the file as it lies.
            struct stat lies {};
            if (zero && ::fstat(outs[p]->writer().fd(), &lies) == 0)
                bytes[p] = static_cast<long>(lies.st_size);
        }
        job.release();
        size_t kept = 0;
        for (const auto &file : files) kept += file.empty ? 0 : 1;
        if (kept == 0) job.empty();
    } else {
        const bool whole_mesh = o.largest || (o.simplify > 0 && o.simplify < 1) || o.smooth;
        // The viewer's streamed surface is placed axis by axis, and a slab of
        // one slice gets its thickness on a whole mesh.
        const bool streamed = !job.format.shares_vertices && !whole_mesh &&
                              !(o.viewer_surface && !is_diagonal(job.matrix)) &&
                              !(o.close && in.thin());
        files[0] = streamed ? write_streamed(job, out) : write_welded(job, out);
        bytes[0] = static_cast<long>(out.writer().end());
    }
    for (size_t p = 0; p < outs.size() && zero; ++p) {
        if (!files[p].empty && !outs[p]->finish()) fail(outs[p]->why());
    }
    const std::string changed = watched.changed();
    if (!changed.empty()) fail(quoted(changed) + " changed while it was read; nothing written");
    // Every rank's bytes are on the disk and its input unchanged; then the
    // files land, and every rank knows they did.
    meet({});
    for (size_t p = 0; p < outs.size() && zero; ++p) {
        if (!files[p].empty && !outs[p]->land()) fail(outs[p]->why());
    }
    meet({});
    phase_done("flush to disk");
    for (size_t p = 0; p < outs.size(); ++p) {
        if (files[p].empty) {
            std::printf("part %zu of %zu has no surface: %s not written\n", p + 1, outs.size(),
                        outputs[p].c_str());
        } else {
            print_summary(job, files[p], bytes[p], outputs[p]);
        }
    }
    return 0;
}

int main(int argc, char **argv) {
#ifdef VOXSURF_MPI
    // Closed standard descriptors and a file size limit are met before MPI
    // starts, which writes files of its own.
    start_process();
    mpi_ranks mpi(&argc, &argv);
    the_ranks = &mpi;
    // Rank 0 says what the run says; the others' lines would only repeat it.
    if (mpi.rank() != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    leave_by_throwing(mpi.rank() == 0);
    try {
        return kTool.run(::run, argc, argv);
    } catch (const tool_exit &e) {
        rank_report failed;
        failed.status = e.on_stdout ? kLeftQuietly : e.status;
        failed.text = e.lines;
        meet(failed);  // leaves
    }
    return 1;
#else
    one_rank alone;
    the_ranks = &alone;
    return kTool.run(::run, argc, argv);
#endif
}
