// voxsurf-import: converts a NIfTI, DICOM or raw scan into a voxsurf volume file.
//
//   voxsurf-import [options] [--] INPUT... OUTPUT
//
// The scan goes through the front end the viewer uses (scan_front_end.h): it
// is brought to RAS+ voxel order, and 8-bit unsigned data is copied
// unchanged; any other scalar type is mapped linearly to 0-255 from its
// minimum and maximum, or from --range LO HI (values outside clamped).  Progress goes to standard
// output, errors to standard error; the exit status is 0 on success, 1 for bad input and 2 for bad
// usage.  An existing OUTPUT is replaced only with --force, and never when it is one of the input's
// files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "main.h"
#include "output/histogram_png.h"
#include "output/output_file.h"
#include "output/volume_file.h"
#include "scan/ct_levels.h"
#include "scan/iso_suggestions.h"
#include "scan/scan_fit.h"
#include "scan/scan_front_end.h"
#include "scan/scan_nifti.h"
#include "surface/isosurface_walk.h"
#include "util/input_watch.h"
#include "util/parallel.h"
#include "util/phase_times.h"

namespace {

const std::string kUsage =
    std::string(
        "usage: voxsurf-import [options] [--] INPUT... OUTPUT\n"
        "  INPUT is NIfTI-1 or NIfTI-2 (.nii, .nii.gz, .hdr/.img), a DICOM folder, DICOMDIR\n"
        "        or files, or raw with --raw\n"
        "  --range LO HI      map LO..HI to 0..255 (default: the data's minimum and maximum)\n"
        "  --iso VALUE        print the viewer iso-value that matches VALUE in data units,\n"
        "                     or a CT level: ") +
    ct_level_names() +
    "\n"
    "  --volume N         the volume of a 4-D file to take (default 0)\n"
    "  --series N         the DICOM series to take, from the list (default: the largest)\n"
    "  --scale N          the scale of an OME-Zarr image, from 0 (default: the finest whose\n"
    "                     voxels fit a volume file)\n"
    "  --spacing-out MM   cubic voxels of MM millimetres (default: the finest axis's)\n"
    "  --downsample F     voxels F times coarser (F a whole number)\n"
    "  --keep-spacing     keep the scan's own voxel grid instead of cubic voxels\n"
    "  --fit ISO          the least --downsample whose surface at viewer iso-value ISO\n"
    "                     (or a CT level's) fits the viewer's arrays\n"
    "  --histogram FILE   draw the histogram, with the suggested iso-values, as PNG\n"
    "  --force            replace OUTPUT if it exists\n"
    "  --verbose          every note, also those a file gives on every run\n"
    "  --raw --dims NX NY NZ [--type uint8|uint16|int16|float32]\n"
    "        [--endian little|big] [--spacing SX SY SZ] [--skip BYTES]\n"
    "  --help, --version\n";

const command_line_tool kTool{"voxsurf-import", kUsage.c_str()};

struct tool_options {
    std::vector<std::string> inputs;
    std::string input, output;
    bool has_iso = false;
    given_level iso;  // a number in the data's units, or a CT level
    int64_t series = 0;
    int64_t scale = -1;  // of an OME-Zarr image; -1: the finest that fits
    bool has_range = false;
    double lo = 0, hi = 0;
    int64_t volume = 0;
    int64_t downsample = 1;
    double spacing_out = 0;
    bool keep_spacing = false;
    int fit = -1;           // a viewer iso-value, or -1
    given_level fit_level;  // --fit NAME: the CT level whose byte is fitted
    std::string histogram;
    bool force = false;
    bool verbose = false;  // every note, the routine ones too
    bool raw = false;
    bool has_raw_layout = false;  // --dims, --type, --endian, --spacing or --skip given
    raw_layout layout;
};

[[noreturn]] void fail(const std::string &message) { kTool.fail(message); }
[[noreturn]] void usage(const std::string &why) { kTool.usage_error(why); }

double number(option_reader &r) {
    const std::string text = r.value();
    double v = 0;
    if (!parse_number(text, &v)) usage(r.name() + " takes a number, not " + quoted(text));
    return v;
}

int64_t whole(option_reader &r, int64_t lo) {
    const std::string text = r.value();
    int64_t v = 0;
    if (!parse_whole(text, lo, INT64_MAX, &v)) {
        usage(r.name() + " takes a whole number of at least " + std::to_string(lo) + ", not " +
              quoted(text));
    }
    return v;
}

// The options that say how a raw file is laid out; false for any other.
bool read_raw_option(option_reader &r, tool_options *o) {
    const std::string &name = r.name();
    raw_layout &l = o->layout;
    if (name == "--dims") {
        for (int64_t &d : l.dims) d = whole(r, 1);
    } else if (name == "--type") {
        const std::string type = r.value();
        if (!raw_type_of(lower_case(type), &l.type))
            usage("--type is uint8, uint16, int16 or float32, not " + quoted(type));
    } else if (name == "--endian") {
        const std::string given = r.value();
        const std::string e = lower_case(given);
        if (e != "little" && e != "big") usage("--endian is little or big, not " + quoted(given));
        l.big_endian = e == "big";
    } else if (name == "--spacing") {
        for (double &s : l.spacing) {
            s = number(r);
            if (!(s > 0)) usage("--spacing takes sizes above 0");
        }
    } else if (name == "--skip") {
        l.skip = whole(r, 0);
    } else {
        return false;
    }
    o->has_raw_layout = true;
    return true;
}

// One option of voxsurf-import; false for one it does not know.
bool read_option(option_reader &r, tool_options *o) {
    const std::string &name = r.name();
    if (name == "--range") {
        o->has_range = true;
        o->lo = number(r);
        o->hi = number(r);
        if (!(o->hi > o->lo)) usage("--range needs LO below HI");
    } else if (name == "--iso") {
        o->has_iso = true;
        std::string why;
        if (!read_level(r.value(), &o->iso, &why)) usage("--iso: " + why);
    } else if (name == "--series") {
        o->series = whole(r, 1);
        if (o->series > INT_MAX) usage("--series is too large");
    } else if (name == "--scale") {
        o->scale = whole(r, 0);
        if (o->scale > INT_MAX) usage("--scale is too large");
    } else if (name == "--volume") {
        o->volume = whole(r, 0);
    } else if (name == "--downsample") {
        o->downsample = whole(r, 1);
        if (o->downsample > INT_MAX) usage("--downsample is too large");
    } else if (name == "--spacing-out") {
        o->spacing_out = number(r);
        if (!(o->spacing_out > 0)) usage("--spacing-out takes a size above 0");
    } else if (name == "--fit") {
        const std::string text = r.value();
        int64_t iso = 0;
        std::string why;
        if (parse_whole(text, 0, 255, &iso)) {
            o->fit = static_cast<int>(iso);
        } else if (read_level(text, &o->fit_level, &why) && !o->fit_level.name.empty()) {
            o->fit = 0;  // its byte is known once the scan's mapping is
        } else {
            usage("--fit takes a viewer iso-value from 0 to 255 or a CT level (" +
                  ct_level_names() + "), not " + quoted(text));
        }
    } else if (name == "--histogram") {
        o->histogram = r.value();
        if (o->histogram.size() < 5 || lower_extension_of(o->histogram) != ".png")
            usage("--histogram writes a .png file, not " + quoted(o->histogram));
    } else if (name == "--keep-spacing") {
        o->keep_spacing = true;
    } else if (name == "--force") {
        o->force = true;
    } else if (name == "--verbose") {
        o->verbose = true;
    } else if (name == "--raw") {
        o->raw = true;
    } else {
        return read_raw_option(r, o);
    }
    return true;
}

tool_options parse(int argc, char **argv) {
    tool_options o;
    const std::vector<std::string> files =
        read_arguments(kTool, argc, argv, [&](option_reader &r) { return read_option(r, &o); });
    if (files.size() < 2) usage("give an INPUT and an OUTPUT");
    o.inputs.assign(files.begin(), files.end() - 1);
    o.input = files[0];
    o.output = files.back();
    if (o.inputs.size() > 1 && o.raw) usage("--raw reads one INPUT");
    if (o.keep_spacing && o.spacing_out > 0)
        usage("--keep-spacing and --spacing-out exclude each other");
    if (o.fit >= 0 && o.downsample > 1) usage("--fit chooses the downsample factor itself");
    if (o.raw && o.layout.dims[0] == 0) usage("--raw needs --dims NX NY NZ");
    if (!o.raw && o.has_raw_layout)
        usage("--dims, --type, --endian, --spacing and --skip go with --raw");
    return o;
}

// Claims an output before the scan is read, so that one that cannot be
// written fails at once; refuses one that is a file of the input scan.
void claim(partial_file &out, const std::string &path, const tool_options &o,
           const std::vector<std::string> &inputs) {
    if (!out.open(path, o.force)) fail(out.why());
    if (!out.note().empty()) kTool.warn(out.note());
    const std::string input = input_overwritten(out.target(), inputs);
    if (!input.empty())
        fail(quoted(path) + " is the input scan " + quoted(input) + ": choose another output");
}

// The header now, and the voxels on a thread of their own while the surfaces
// are counted: finish() says whether they were written.  With `planes`, each
// plane of the voxels is written once out.ready() says it is filled.
void start_output(const tool_options &o, partial_file &out, const converted_scan &v,
                  bool planes = false) {
    const std::string header = volume_file_header(v);
    const size_t n = v.voxels.size();
    if (!(planes ? start_volume_file_pieces(out, header, v.voxels.data(), n,
                                            size_t(v.nx) * size_t(v.ny))
                 : start_volume_file(out, header, v.voxels.data(), n)))
        fail("cannot write " + quoted(o.output) + ": " + std::strerror(errno));
}

constexpr long long kViewerTriangles = kMaxVertices / 3;
constexpr double kAirTop = -500;  // HU: air and lung lie below, soft tissue well above

// The data value byte k stands for.
std::string data_value(const value_mapping &m, int k) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g%s%s", m.value_at(k), m.units.empty() ? "" : " ",
                  m.units.c_str());
    return text;
}

// Converts at the least downsample factor whose surface at o.fit fits.
converted_scan fit_downsample(scan_image image, const scan_request &request,
                              const tool_options &o) {
    return convert_to_fit(
        std::move(image), request, o.input, kViewerTriangles,
        [&](const converted_scan &v) {
            if (o.fit_level.name.empty()) return o.fit;
            const std::string refusal =
                named_level_refusal(o.fit_level, v.mapping.units, quoted(o.input));
            if (!refusal.empty()) fail("--fit: " + refusal);
            return match_iso(v.mapping, o.fit_level.value).iso;
        },
        [&](const fit_try &t) {
            const std::string fit =
                o.fit_level.name.empty() ? std::to_string(o.fit) : o.fit_level.name;
            std::printf(
                "--fit %s: downsample %d gives %d x %d x %d voxels and %lld triangles, %s\n",
                fit.c_str(), t.factor, t.scan->nx, t.scan->ny, t.scan->nz, t.triangles,
                t.fits ? "which fit" : "too many");
            if (t.fits)
                std::printf("--fit %s: taking downsample factor %d\n", fit.c_str(), t.factor);
        });
}

void write_histogram(const tool_options &o, partial_file &png, const converted_scan &v,
                     const std::vector<iso_suggestion> &marks) {
    histogram_axis values;
    values.lo = v.mapping.lo;
    values.hi = v.mapping.hi;
    values.units = v.mapping.units;
    values.copied = v.mapping.copied;
    if (!write_histogram_png(png.writer(), v.histogram, marks, values))
        fail("cannot write " + quoted(o.histogram) + ": " + std::strerror(errno));
}

// The triangles of the surfaces at the suggested iso-values, counted by the
// viewer's engine on every core in one walk for all of them: the viewer's
// (own), and those of a mesh voxsurf-mesh writes of the output at that byte
// (other, marching cubes').
using surface_sizes = isosurface_walk::level_triangles;
std::vector<surface_sizes> suggested_surfaces(const converted_scan &v,
                                              const std::vector<iso_suggestion> &suggestions) {
    std::vector<unsigned char> levels;
    for (const iso_suggestion &s : suggestions) levels.push_back(static_cast<unsigned char>(s.iso));
    isosurface_walk walk;
    return walk.count_levels(v.voxels.data(), v.nx, v.ny, v.nz, levels, available_cores());
}

// The triangle counts at the suggested iso-values, and what to do when they
// do not fit the viewer's arrays.
void report_surfaces(const tool_options &o, const converted_scan &v,
                     const std::vector<iso_suggestion> &suggestions,
                     const std::vector<surface_sizes> &triangles) {
    std::printf("surfaces at suggested iso-values (the viewer holds %lld triangles):\n",
                kViewerTriangles);
    int too_big = -1;
    for (size_t n = 0; n < suggestions.size(); ++n) {
        const iso_suggestion &s = suggestions[n];
        const bool fits = triangles[n].own <= kViewerTriangles;
        std::string mark;
        if (!o.histogram.empty())
            mark = std::string(", ") + marker_colour_name(n) + " in the histogram";
        // A named level is said at its own value; the others at their byte's.
        const std::string value = s.has_level ? with_units(number_text(s.level), v.mapping.units)
                                              : data_value(v.mapping, s.iso);
        std::printf(
            "  iso-value %d (%s, %s): %lld triangles in the viewer, %s, %lld in a mesh of the "
            "output%s\n",
            s.iso, s.name.c_str(), value.c_str(), triangles[n].own, fits ? "fits" : "does not fit",
            triangles[n].other, mark.c_str());
        if (!fits && too_big < 0) too_big = s.iso;
    }
    if (too_big >= 0 && o.fit < 0) {
        std::printf(
            "the surface at %d does not fit the viewer; to make it fit, run: "
            "voxsurf-import --force --fit %d %s %s\n",
            too_big, too_big, o.input.c_str(), o.output.c_str());
    }
}

}  // namespace

int run(int argc, char **argv) {
    const tool_options o = parse(argc, argv);
    scan_request request;
    request.inputs = o.inputs;
    // As nifti_clib's tools do, a NIfTI file may be named without its extension.
    struct stat st;
    if (!o.raw && o.inputs.size() == 1 && ::stat(o.input.c_str(), &st) != 0 &&
        !find_nifti_header(o.input).empty()) {
        request.inputs = {find_nifti_header(o.input)};
    }
    request.has_range = o.has_range;
    request.lo = o.lo;
    request.hi = o.hi;
    request.volume = o.volume;
    request.series = static_cast<int>(o.series);
    request.scale = static_cast<int>(o.scale);
    request.downsample = static_cast<int>(o.downsample);
    request.spacing_out = o.spacing_out;
    request.keep_spacing = o.keep_spacing;
    request.progress = print_progress;
    request.verbose = o.verbose;
    request.samples_in_files = true;  // only converted
    if (o.raw) {
        request.kind = scan_kind::raw;
        request.raw = o.layout;
    }
    const std::vector<std::string> inputs = scan_files(request);
    input_watch watched;
    watched.watch(inputs);
    partial_file out, png;
    claim(out, o.output, o, inputs);
    if (!o.histogram.empty()) {
        claim(png, o.histogram, o, inputs);
        if (png.same_target(out))
            fail("--histogram " + quoted(o.histogram) + " is the output: choose another file");
    }
    // A conversion that fills the volume's planes in place has the first on
    // their way to the disk while it fills the rest.
    bool started = false;
    if (o.fit < 0) {
        request.planes.begin = [&](const converted_scan &filling) {
            start_output(o, out, filling, true);
            started = true;
        };
        request.planes.filled = [&](int64_t k) { out.ready(static_cast<size_t>(k)); };
    }
    converted_scan v;
    try {
        scan_image image = read_scan_image(request);
        v = o.fit >= 0 ? fit_downsample(std::move(image), request, o)
                       : convert_scan(std::move(image), request, o.input);
    } catch (const scan_error &e) {
        fail(e.what());
    }
    for (const std::string &w : v.warnings) kTool.warn(w);
    std::printf("mapping: %s\n", v.mapping.text().c_str());
    if (o.has_iso) {
        const std::string refusal = named_level_refusal(o.iso, v.mapping.units, quoted(o.input));
        if (!refusal.empty()) fail("--iso: " + refusal);
        const iso_match m = match_iso(v.mapping, o.iso.value);
        std::printf("iso-value: %s\n",
                    iso_match_text(v.mapping, o.iso.value, m, o.iso.name).c_str());
    }
    const byte_histogram &histogram = v.histogram;
    // CT's air (and the noise in it) is background, as 0 is for most scans.
    const bool ct = v.mapping.units == "HU" && v.mapping.lo < kAirTop && kAirTop < v.mapping.hi;
    std::vector<iso_suggestion> suggestions =
        ct ? suggest_isos(histogram, v.mapping.byte_of(kAirTop), "-500 HU")
           : suggest_isos(histogram);
    // CT's named levels that the mapping holds, among them.
    if (v.mapping.units == "HU") {
        std::vector<iso_suggestion> named;
        for (const ct_level &l : ct_levels()) {
            if (l.hu > v.mapping.lo && l.hu < v.mapping.hi)
                named.push_back({l.name, match_iso(v.mapping, l.hu).iso, true, l.hu});
        }
        suggestions = with_named_levels(suggestions, named);
    }
    if (!o.histogram.empty()) write_histogram(o, png, v, suggestions);
    if (!started) start_output(o, out, v);
    const std::vector<surface_sizes> triangles = suggested_surfaces(v, suggestions);
    phase_done("triangle counts");
    // Both complete before either lands.
    if (!out.finish()) fail(out.why());
    phase_done("flush to disk");
    const std::string changed = watched.changed();
    if (!changed.empty()) fail(quoted(changed) + " changed while it was read; nothing written");
    if (!o.histogram.empty() && !(png.finish() && png.land())) fail(png.why());
    if (!out.land()) fail(out.why());
    std::printf("wrote %s: %d x %d x %d voxels, voxel size %g x %g x %g, spacing %g x %g x %g mm\n",
                o.output.c_str(), v.nx, v.ny, v.nz, v.voxel_size[0], v.voxel_size[1],
                v.voxel_size[2], v.spacing[0], v.spacing[1], v.spacing[2]);
    report_surfaces(o, v, suggestions, triangles);
    return 0;
}

int main(int argc, char **argv) { return kTool.run(::run, argc, argv); }
