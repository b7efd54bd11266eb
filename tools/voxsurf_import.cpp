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

#include "main.h"
#include "output/histogram_png.h"
#include "output/output_file.h"
#include "scan/iso_suggestions.h"
#include "scan/scan_front_end.h"
#include "scan/scan_nifti.h"
#include "surface/isosurface_walk.h"

namespace {

const char kUsage[] =
    "usage: voxsurf-import [options] [--] INPUT... OUTPUT\n"
    "  INPUT is NIfTI-1 or NIfTI-2 (.nii, .nii.gz, .hdr/.img), a DICOM folder, DICOMDIR\n"
    "        or files, or raw with --raw\n"
    "  --range LO HI      map LO..HI to 0..255 (default: the data's minimum and maximum)\n"
    "  --iso VALUE        print the viewer iso-value that matches VALUE in data units\n"
    "  --volume N         the volume of a 4-D file to take (default 0)\n"
    "  --series N         the DICOM series to take, from the list (default: the largest)\n"
    "  --spacing-out MM   cubic voxels of MM millimetres (default: the finest axis's)\n"
    "  --downsample F     voxels F times coarser (F a whole number)\n"
    "  --keep-spacing     keep the scan's own voxel grid instead of cubic voxels\n"
    "  --fit ISO          the least --downsample whose surface at viewer iso-value ISO\n"
    "                     fits the viewer's arrays\n"
    "  --histogram FILE   draw the histogram, with the suggested iso-values, as PNG\n"
    "  --force            replace OUTPUT if it exists\n"
    "  --raw --dims NX NY NZ [--type uint8|uint16|int16|float32]\n"
    "        [--endian little|big] [--spacing SX SY SZ] [--skip BYTES]\n"
    "  --help, --version\n";

struct Options {
    std::vector<std::string> inputs;
    std::string input, output;
    bool has_iso = false;
    double iso = 0;
    int64_t series = 0;
    bool has_range = false;
    double lo = 0, hi = 0;
    int64_t volume = 0;
    int64_t downsample = 1;
    double spacing_out = 0;
    bool keep_spacing = false;
    int fit = -1;  // a viewer iso-value, or -1
    std::string histogram;
    bool force = false;
    bool raw = false;
    int64_t dims[3] = {0, 0, 0};
    std::string type = "uint8";
    bool big_endian = false;
    double spacing[3] = {1, 1, 1};
    int64_t skip = 0;
};

[[noreturn]] void fail(const char *format, const std::string &a = "", const std::string &b = "") {
    std::fprintf(stderr, "voxsurf-import: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
}

[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "voxsurf-import: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

double number(const char *text, const char *what) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        usage(std::string(what) + " takes a number, not '" + text + "'");
    return v;
}

int64_t whole(const char *text, const char *what, int64_t lo) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo)
        usage(std::string(what) + " takes a whole number of at least " + std::to_string(lo) +
              ", not '" + text + "'");
    return v;
}

Options parse(int argc, char **argv) {
    Options o;
    std::vector<std::string> files;
    bool options_ended = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "-") usage("'-' (standard input or output) is not supported: name a file");
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        auto take = [&](int n) {
            if (a + n >= argc) usage(arg + " needs " + std::to_string(n) + " value(s)");
        };
        if (arg == "--range") {
            take(2);
            o.has_range = true;
            o.lo = number(argv[++a], "--range");
            o.hi = number(argv[++a], "--range");
            if (!(o.hi > o.lo)) usage("--range needs LO below HI");
        } else if (arg == "--iso") {
            take(1);
            o.has_iso = true;
            o.iso = number(argv[++a], "--iso");
        } else if (arg == "--series") {
            take(1);
            o.series = whole(argv[++a], "--series", 1);
            if (o.series > INT_MAX) usage("--series is too large");
        } else if (arg == "--volume") {
            take(1);
            o.volume = whole(argv[++a], "--volume", 0);
        } else if (arg == "--downsample") {
            take(1);
            o.downsample = whole(argv[++a], "--downsample", 1);
            if (o.downsample > INT_MAX) usage("--downsample is too large");
        } else if (arg == "--spacing-out") {
            take(1);
            o.spacing_out = number(argv[++a], "--spacing-out");
            if (!(o.spacing_out > 0)) usage("--spacing-out takes a size above 0");
        } else if (arg == "--fit") {
            take(1);
            const int64_t iso = whole(argv[++a], "--fit", 0);
            if (iso > 255) usage("--fit takes a viewer iso-value from 0 to 255");
            o.fit = static_cast<int>(iso);
        } else if (arg == "--histogram") {
            take(1);
            o.histogram = argv[++a];
            if (o.histogram.size() < 5 ||
                o.histogram.compare(o.histogram.size() - 4, 4, ".png") != 0)
                usage("--histogram writes a .png file, not '" + o.histogram + "'");
        } else if (arg == "--keep-spacing") {
            o.keep_spacing = true;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--raw") {
            o.raw = true;
        } else if (arg == "--dims") {
            take(3);
            for (int64_t &d : o.dims) d = whole(argv[++a], "--dims", 1);
        } else if (arg == "--type") {
            take(1);
            o.type = argv[++a];
            if (o.type != "uint8" && o.type != "uint16" && o.type != "int16" && o.type != "float32")
                usage("--type is uint8, uint16, int16 or float32, not '" + o.type + "'");
        } else if (arg == "--endian") {
            take(1);
            const std::string e = argv[++a];
            if (e != "little" && e != "big") usage("--endian is little or big, not '" + e + "'");
            o.big_endian = e == "big";
        } else if (arg == "--spacing") {
            take(3);
            for (double &s : o.spacing) {
                s = number(argv[++a], "--spacing");
                if (!(s > 0)) usage("--spacing takes sizes above 0");
            }
        } else if (arg == "--skip") {
            take(1);
            o.skip = whole(argv[++a], "--skip", 0);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("voxsurf-import (voxsurf) %s\n", VOXSURF_VERSION);
            std::exit(0);
        } else {
            usage("unknown option " + arg);
        }
    }
    if (files.size() < 2) usage("give an INPUT and an OUTPUT");
    o.inputs.assign(files.begin(), files.end() - 1);
    o.input = files[0];
    o.output = files.back();
    if (o.inputs.size() > 1 && o.raw) usage("--raw reads one INPUT");
    if (o.keep_spacing && o.spacing_out > 0)
        usage("--keep-spacing and --spacing-out exclude each other");
    if (o.fit >= 0 && o.downsample > 1) usage("--fit chooses the downsample factor itself");
    if (o.raw && o.dims[0] == 0) usage("--raw needs --dims NX NY NZ");
    if (!o.raw && (o.dims[0] != 0 || o.type != "uint8" || o.skip != 0))
        usage("--dims, --type, --endian, --spacing and --skip go with --raw");
    return o;
}

// Raw data has no header: its size must be exactly what --dims and --type say.
scan_image read_raw(const Options &o) {
    scan_image s;
    std::copy(o.dims, o.dims + 3, s.dims);
    for (int a = 0; a < 3; ++a) s.axis[a][a] = o.spacing[a];
    s.type = o.type == "uint8"    ? sample_type::u8
             : o.type == "uint16" ? sample_type::u16
             : o.type == "int16"  ? sample_type::i16
                                  : sample_type::f32;
    const std::string dims = std::to_string(s.dims[0]) + " x " + std::to_string(s.dims[1]) + " x " +
                             std::to_string(s.dims[2]);
    if (s.dims[0] > INT_MAX || s.dims[1] > INT_MAX || s.dims[2] > INT_MAX ||
        s.dims[0] * s.dims[1] > INT_MAX || s.dims[0] * s.dims[1] * s.dims[2] > INT_MAX) {
        fail("'%s' is too large: %s voxels do not fit in a voxsurf volume (at most 2147483647)",
             o.input, dims);
    }
    const int bpv = sample_bytes(s.type);
    const int64_t need = s.dims[0] * s.dims[1] * s.dims[2] * bpv;

    std::FILE *f = std::fopen(o.input.c_str(), "rb");
    struct stat st;
    if (f == nullptr || ::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (f) std::fclose(f);
        fail("cannot read '%s': %s", o.input, f ? "not a regular file" : std::strerror(errno));
    }
    if (st.st_size != o.skip + need) {
        std::fclose(f);
        fail("'%s' has the wrong size for its dimensions: %s", o.input,
             std::to_string(st.st_size) + " bytes, but --skip " + std::to_string(o.skip) + " and " +
                 dims + " " + o.type + " voxels need " + std::to_string(o.skip + need));
    }
    std::printf("reading %s: %s voxels of %s, raw, %s-endian\n", o.input.c_str(), dims.c_str(),
                o.type.c_str(), o.big_endian ? "big" : "little");
    std::fflush(stdout);
    s.bytes.resize(static_cast<size_t>(need));
    if (std::fseek(f, static_cast<long>(o.skip), SEEK_SET) != 0 ||
        std::fread(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size()) {
        std::fclose(f);
        fail("cannot read '%s': %s", o.input, std::strerror(errno));
    }
    std::fclose(f);
    const bool host_big = [] {
        const uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first == 0;
    }();
    if (bpv > 1 && o.big_endian != host_big) {
        for (size_t i = 0; i < s.bytes.size(); i += bpv)
            std::reverse(s.bytes.begin() + i, s.bytes.begin() + i + bpv);
    }
    s.description = o.type + ", raw, " + (o.big_endian ? "big" : "little") + "-endian";
    return s;
}

void warn(const std::string &text) {
    std::fflush(stdout);
    std::fprintf(stderr, "voxsurf-import: warning: %s\n", text.c_str());
}

// The files that make up the input: a NIfTI pair is a header and an image.
std::vector<std::string> input_files(const Options &o) {
    std::vector<std::string> files = o.inputs;
    if (!o.raw && o.inputs.size() == 1) files = nifti_files(o.input);
    return files;
}

// Refuses an output, or its partial file, that would overwrite the input.
void check_not_input(const Options &o) {
    for (const std::string &file : input_files(o)) {
        for (const std::string &target : {o.output, o.output + ".partial"}) {
            if (same_file(target, file))
                fail("'%s' is the input scan '%s': choose another output", target, file);
        }
    }
}

void write_output(const Options &o, partial_file &out, const converted_scan &v) {
    const std::string header = volume_file_header(v);
    std::FILE *f = out.stream();
    const bool ok = std::fputs(header.c_str(), f) >= 0 &&
                    std::fwrite(v.voxels.data(), 1, v.voxels.size(), f) == v.voxels.size();
    if (!ok || !out.commit(o.force)) {
        if (errno == EEXIST) fail("'%s' exists; use --force to replace it", o.output);
        fail("cannot write '%s': %s", o.output, std::strerror(errno));
    }
}

// The triangles of the surface at `iso`, counted by the viewer's engine on
// every core; a walk that counts several surfaces keeps its buffers.
long long surface_triangles(isosurface_walk &walk, const converted_scan &v, int iso) {
    walk_options options;
    options.threads = available_cores();
    return walk.Run(v.voxels.data(), v.nx, v.ny, v.nz, static_cast<unsigned char>(iso), options,
                    [](const surface_slab &, int) -> crossed_cell_sink * { return nullptr; });
}

constexpr long long kViewerTriangles = kMaxVertices / 3;

// The data value byte k stands for.
std::string data_value(const value_mapping &m, int k) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g%s%s", m.lo + k * (m.hi - m.lo) / 255,
                  m.units.empty() ? "" : " ", m.units.c_str());
    return text;
}

// Converts at downsample factors 1, 2, ... until the surface at o.fit fits.
converted_scan fit_downsample(scan_image image, scan_request request, const Options &o) {
    const int64_t least = std::min({image.dims[0], image.dims[1], image.dims[2]});
    for (int f = 1;; ++f) {
        request.downsample = f;
        converted_scan v = convert_scan(image, request, o.input);
        isosurface_walk walk;
        const long long triangles = surface_triangles(walk, v, o.fit);
        const bool fits = triangles <= kViewerTriangles;
        std::printf("--fit %d: downsample %d gives %d x %d x %d voxels and %lld triangles, %s\n",
                    o.fit, f, v.nx, v.ny, v.nz, triangles, fits ? "which fit" : "too many");
        if (fits) {
            std::printf("--fit %d: taking downsample factor %d\n", o.fit, f);
            return v;
        }
        if (f >= least || std::min({v.nx, v.ny, v.nz}) <= 2) {
            throw scan_error("no downsample factor makes the surface at " + std::to_string(o.fit) +
                             " of '" + o.input + "' fit: at " + std::to_string(f) +
                             " it still has " + std::to_string(triangles) + " triangles");
        }
        request.progress = nullptr;  // the notes were said the first time
    }
}

void write_histogram(const Options &o, const byte_histogram &h,
                     const std::vector<iso_suggestion> &marks) {
    partial_file png;
    if (!png.open(o.histogram) || !write_histogram_png(png.stream(), h, marks) ||
        !png.commit(true)) {
        fail("cannot write '%s': %s", o.histogram, std::strerror(errno));
    }
}

// The triangle counts at the suggested iso-values, and what to do when they
// do not fit the viewer's arrays.
void report_surfaces(const Options &o, const converted_scan &v,
                     const std::vector<iso_suggestion> &suggestions) {
    std::printf("surfaces at suggested iso-values (the viewer holds %lld triangles):\n",
                kViewerTriangles);
    int too_big = -1;
    isosurface_walk walk;
    for (size_t n = 0; n < suggestions.size(); ++n) {
        const iso_suggestion &s = suggestions[n];
        const long long triangles = surface_triangles(walk, v, s.iso);
        const bool fits = triangles <= kViewerTriangles;
        std::string mark;
        if (!o.histogram.empty())
            mark = std::string(", ") + marker_colour_name(n) + " in the histogram";
        std::printf("  iso-value %d (%s, %s): %lld triangles, %s%s\n", s.iso, s.name.c_str(),
                    data_value(v.mapping, s.iso).c_str(), triangles, fits ? "fits" : "does not fit",
                    mark.c_str());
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

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    if (!o.force && path_exists(o.output)) fail("'%s' exists; use --force to replace it", o.output);
    check_not_input(o);
    // The output is claimed before the scan is read, so that an output that
    // cannot be written fails at once.
    partial_file out;
    if (!out.open(o.output)) fail("cannot write '%s': %s", o.output, std::strerror(errno));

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
    request.downsample = static_cast<int>(o.downsample);
    request.spacing_out = o.spacing_out;
    request.keep_spacing = o.keep_spacing;
    request.progress = print_progress;
    converted_scan v;
    try {
        scan_image image;
        if (o.raw) {
            image = read_raw(o);
        } else {
            if (request.inputs.size() == 1) request.kind = recognise_scan(request.inputs[0]);
            if (request.inputs.size() == 1 && request.kind == scan_kind::none) {
                if (::stat(o.input.c_str(), &st) != 0)
                    fail("cannot read '%s': %s", o.input, std::strerror(errno));
                if (!S_ISDIR(st.st_mode)) {
                    fail(
                        "'%s' is neither a NIfTI nor a DICOM file (use --raw --dims NX NY NZ "
                        "for raw data)",
                        o.input);
                }
            }
            image = read_scan_image(request);
        }
        v = o.fit >= 0 ? fit_downsample(std::move(image), request, o)
                       : convert_scan(std::move(image), request, o.input);
    } catch (const scan_error &e) {
        fail("%s", e.what());
    }
    for (const std::string &w : v.warnings) warn(w);
    std::printf("mapping: %s\n", v.mapping.text().c_str());
    if (o.has_iso) {
        const iso_match m = match_iso(v.mapping, o.iso);
        char text[200];
        if (m.none) {
            std::snprintf(text, sizeof text, "%.9g", o.iso);
            std::printf(
                "iso-value: %s%s%s is at or above the top of the mapping: viewer iso-value "
                "255 shows nothing\n",
                text, v.mapping.units.empty() ? "" : " ", v.mapping.units.c_str());
        } else {
            std::snprintf(text, sizeof text,
                          "%.9g%s%s is viewer iso-value %d (it shows the voxels "
                          "from %.6g%s%s up)",
                          o.iso, v.mapping.units.empty() ? "" : " ", v.mapping.units.c_str(), m.iso,
                          m.from, v.mapping.units.empty() ? "" : " ", v.mapping.units.c_str());
            std::printf("iso-value: %s\n", text);
        }
    }
    // Counted and drawn before writing, so that a histogram that cannot be
    // written leaves no volume either.
    const byte_histogram histogram = histogram_of(v.voxels.data(), v.voxels.size());
    const std::vector<iso_suggestion> suggestions = suggest_isos(histogram);
    if (!o.histogram.empty()) write_histogram(o, histogram, suggestions);
    write_output(o, out, v);
    std::printf("wrote %s: %d x %d x %d voxels, voxel size %g x %g x %g, spacing %g x %g x %g mm\n",
                o.output.c_str(), v.nx, v.ny, v.nz, v.voxel_size[0], v.voxel_size[1],
                v.voxel_size[2], v.spacing[0], v.spacing[1], v.spacing[2]);
    report_surfaces(o, v, suggestions);
    return 0;
}
