// voxsurf-import: converts a NIfTI or raw scan into a voxsurf volume file.
//
//   voxsurf-import [options] [--] INPUT OUTPUT
//
// NIfTI-1 and NIfTI-2 (.nii, .nii.gz, .hdr/.img) are read with nifti_clib.
// 8-bit unsigned data is copied unchanged; any other scalar type is mapped
// linearly to 0-255 from its minimum and maximum, or from --range LO HI
// (values outside clamped).  Progress goes to standard output, errors to
// standard error; the exit status is 0 on success, 1 for bad input and 2 for
// bad usage.  An existing OUTPUT is replaced only with --force, and never when
// it is one of the input's files.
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

#include "nifti2_io.h"
#include "output_file.h"
#include "volume_shapes.h"

namespace {

const char kUsage[] =
    "usage: voxsurf-import [options] [--] INPUT OUTPUT\n"
    "  INPUT is NIfTI-1 or NIfTI-2 (.nii, .nii.gz, .hdr/.img), or raw with --raw\n"
    "  --range LO HI      map LO..HI to 0..255 (default: the data's minimum and maximum)\n"
    "  --volume N         the volume of a 4-D file to take (default 0)\n"
    "  --downsample F     average blocks of FxFxF voxels (F a whole number)\n"
    "  --force            replace OUTPUT if it exists\n"
    "  --raw --dims NX NY NZ [--type uint8|uint16|int16|float32]\n"
    "        [--endian little|big] [--spacing SX SY SZ] [--skip BYTES]\n"
    "  --help, --version\n";

struct Options {
    std::string input, output;
    bool has_range = false;
    double lo = 0, hi = 0;
    int64_t volume = 0;
    int64_t downsample = 1;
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
        } else if (arg == "--volume") {
            take(1);
            o.volume = whole(argv[++a], "--volume", 0);
        } else if (arg == "--downsample") {
            take(1);
            o.downsample = whole(argv[++a], "--downsample", 1);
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
    if (files.size() != 2) usage("give one INPUT and one OUTPUT");
    o.input = files[0];
    o.output = files[1];
    if (o.raw && o.dims[0] == 0) usage("--raw needs --dims NX NY NZ");
    if (!o.raw && (o.dims[0] != 0 || o.type != "uint8" || o.skip != 0))
        usage("--dims, --type, --endian, --spacing and --skip go with --raw");
    return o;
}

// The scan in memory: values of one scalar type, x fastest.
struct Scan {
    int64_t nx = 0, ny = 0, nz = 0;
    double spacing[3] = {1, 1, 1};
    int datatype = DT_UINT8;  // a NIfTI DT_ code
    std::vector<unsigned char> bytes;
    double slope = 1, inter = 0;  // real value = stored * slope + inter
    std::string description;
};

// Calls f(i, value) for every voxel, the value widened to double.
template <class F>
void for_each_value(const Scan &s, F f) {
    const int64_t n = s.nx * s.ny * s.nz;
    const unsigned char *p = s.bytes.data();
    auto each = [&](auto tag) {
        using T = decltype(tag);
        for (int64_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, p + i * sizeof(T), sizeof(T));
            f(i, static_cast<double>(v) * s.slope + s.inter);
        }
    };
    // clang-format off
    switch (s.datatype) {
        case DT_UINT8:   each(uint8_t()); break;
        case DT_INT8:    each(int8_t()); break;
        case DT_UINT16:  each(uint16_t()); break;
        case DT_INT16:   each(int16_t()); break;
        case DT_UINT32:  each(uint32_t()); break;
        case DT_INT32:   each(int32_t()); break;
        case DT_UINT64:  each(uint64_t()); break;
        case DT_INT64:   each(int64_t()); break;
        case DT_FLOAT32: each(float()); break;
        case DT_FLOAT64: each(double()); break;
        case DT_FLOAT128: each(static_cast<long double>(0)); break;
        default: fail("internal error: unhandled data type");
    }
    // clang-format on
}

int bytes_per_voxel(int datatype) {
    switch (datatype) {
        case DT_UINT8:
        case DT_INT8:
            return 1;
        case DT_UINT16:
        case DT_INT16:
            return 2;
        case DT_UINT32:
        case DT_INT32:
        case DT_FLOAT32:
            return 4;
        case DT_UINT64:
        case DT_INT64:
        case DT_FLOAT64:
            return 8;
        case DT_FLOAT128:
            return 16;
        default:
            return 0;
    }
}

// Checked before any voxel is read: the voxel count of our format is an int,
// and a downsampling block must fit inside the scan.
void check_dims(int64_t nx, int64_t ny, int64_t nz, const Options &o) {
    const std::string dims =
        std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz);
    if (nx < 1 || ny < 1 || nz < 1) fail("'%s' has no voxels (dimensions %s)", o.input, dims);
    if (nx > INT_MAX || ny > INT_MAX || nz > INT_MAX || nx * ny > INT_MAX ||
        nx * ny * nz > INT_MAX) {
        fail("'%s' is too large: %s voxels do not fit in a voxsurf volume (at most 2147483647)",
             o.input, dims);
    }
    const int64_t least = std::min(nx, std::min(ny, nz));
    if (o.downsample > least) {
        const std::string why = "--downsample %s is larger than a dimension of '%s' (" + dims +
                                " voxels); at most " + std::to_string(least);
        fail(why.c_str(), std::to_string(o.downsample), o.input);
    }
}

[[noreturn]] void damaged(const Options &o) {
    fail("cannot read the voxels of '%s' (the file is damaged or too short)", o.input);
}

// Reads volume o.volume of the NIfTI file into s->bytes, as stored (in host
// byte order).  nifti_clib's own readers turn every value that is not a finite
// number into 0, silently; reading through its stream keeps them, so that they
// can be counted.
void read_nifti_voxels(const Options &o, Scan *s) {
    char mode[] = "rb";
    nifti_image *nim = nullptr;
    znzFile fp = nifti_image_open(o.input.c_str(), mode, &nim);  // the image file
    if (nim == nullptr || znz_isnull(fp)) damaged(o);
    const int64_t size = s->nx * s->ny * s->nz * bytes_per_voxel(s->datatype);
    const int64_t skip = o.volume * size;
    const bool gzipped = nifti_is_gzfile(nim->iname);
    // The size a plain file must have is known before anything is read.
    if (!gzipped && nifti_get_filesize(nim->iname) < nim->iname_offset + skip + size) damaged(o);
    if (znzseek(fp, static_cast<znz_off_t>(nim->iname_offset + skip), SEEK_SET) < 0) damaged(o);
    // In pieces, so that a compressed file that claims more than it holds
    // fails before it has cost all of that memory.
    constexpr int64_t kPiece = int64_t(64) << 20;
    s->bytes.clear();
    for (int64_t done = 0; done < size;) {
        const int64_t n = std::min(kPiece, size - done);
        s->bytes.resize(static_cast<size_t>(done + n));
        if (znzread(s->bytes.data() + done, 1, static_cast<size_t>(n), fp) !=
            static_cast<size_t>(n)) {
            damaged(o);
        }
        done += n;
    }
    if (nim->byteorder != nifti_short_order() && nim->swapsize > 1)
        nifti_swap_Nbytes(s->nx * s->ny * s->nz, nim->swapsize, s->bytes.data());
    znzclose(fp);
    nifti_image_free(nim);
}

Scan read_nifti(const Options &o) {
    nifti_set_debug_level(0);
    // A quick look at the header first, so that bad files fail before any data is read.
    nifti_image *head = nifti_image_read(o.input.c_str(), 0);
    if (head == nullptr) {
        struct stat st;
        if (::stat(o.input.c_str(), &st) != 0)
            fail("cannot read '%s': %s", o.input, std::strerror(errno));
        fail("'%s' is not a NIfTI file (use --raw --dims NX NY NZ for raw data)", o.input);
    }
    const int datatype = head->datatype;
    const int64_t nvolumes = std::max<int64_t>(1, head->nt) * std::max<int64_t>(1, head->nu) *
                             std::max<int64_t>(1, head->nv) * std::max<int64_t>(1, head->nw);
    // A 1-D or 2-D image has one row or slice: it reads as a volume one voxel deep.
    Scan s;
    s.nx = head->nx;
    s.ny = head->dim[0] < 2 ? 1 : head->ny;
    s.nz = head->dim[0] < 3 ? 1 : head->nz;
    const double pix[3] = {head->dx, head->dy, head->dz};
    for (int a = 0; a < 3; ++a)
        s.spacing[a] = std::isfinite(pix[a]) && pix[a] != 0 ? std::fabs(pix[a]) : 1.0;
    if (head->scl_slope != 0 && std::isfinite(head->scl_slope) && std::isfinite(head->scl_inter)) {
        s.slope = head->scl_slope;
        s.inter = head->scl_inter;
    }
    const int version =
        head->nifti_type == NIFTI_FTYPE_NIFTI2_1 || head->nifti_type == NIFTI_FTYPE_NIFTI2_2 ? 2
                                                                                             : 1;
    nifti_image_free(head);

    if (datatype == DT_COMPLEX64 || datatype == DT_COMPLEX128 || datatype == DT_COMPLEX256)
        fail("'%s' holds complex data (%s); only scalar data can be shown", o.input,
             nifti_datatype_string(datatype));
    if (datatype == DT_RGB24 || datatype == DT_RGBA32)
        fail("'%s' holds colour data (%s); only scalar data can be shown", o.input,
             nifti_datatype_string(datatype));
    if (bytes_per_voxel(datatype) == 0)
        fail("'%s' has a data type voxsurf cannot read (%s)", o.input, std::to_string(datatype));
    check_dims(s.nx, s.ny, s.nz, o);
    if (o.volume >= nvolumes)
        fail("'%s' has %s volume(s); --volume counts from 0", o.input, std::to_string(nvolumes));

    std::printf("reading %s: %lld x %lld x %lld voxels of %s, NIfTI-%d, volume %lld of %lld\n",
                o.input.c_str(), (long long)s.nx, (long long)s.ny, (long long)s.nz,
                nifti_datatype_string(datatype), version, (long long)o.volume, (long long)nvolumes);
    std::fflush(stdout);

    s.datatype = datatype;
    read_nifti_voxels(o, &s);
    s.description = std::string(nifti_datatype_string(datatype)) + ", NIfTI-" +
                    std::to_string(version) + ", volume " + std::to_string(o.volume) + " of " +
                    std::to_string(nvolumes);
    return s;
}

Scan read_raw(const Options &o) {
    Scan s;
    s.nx = o.dims[0];
    s.ny = o.dims[1];
    s.nz = o.dims[2];
    std::copy(o.spacing, o.spacing + 3, s.spacing);
    s.datatype = o.type == "uint8"    ? DT_UINT8
                 : o.type == "uint16" ? DT_UINT16
                 : o.type == "int16"  ? DT_INT16
                                      : DT_FLOAT32;
    check_dims(s.nx, s.ny, s.nz, o);
    const int bpv = bytes_per_voxel(s.datatype);
    const int64_t need = s.nx * s.ny * s.nz * bpv;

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
                 std::to_string(s.nx) + " x " + std::to_string(s.ny) + " x " +
                 std::to_string(s.nz) + " " + o.type + " voxels need " +
                 std::to_string(o.skip + need));
    }
    std::printf("reading %s: %lld x %lld x %lld voxels of %s, raw, %s-endian\n", o.input.c_str(),
                (long long)s.nx, (long long)s.ny, (long long)s.nz, o.type.c_str(),
                o.big_endian ? "big" : "little");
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

// Maps the scan to bytes; returns the mapping in words for the header.  Says
// how many voxels were not finite numbers, and warns when all are alike.
std::string to_bytes(const Scan &s, const Options &o, std::vector<unsigned char> *out) {
    const int64_t n = s.nx * s.ny * s.nz;
    out->resize(static_cast<size_t>(n));
    if (s.datatype == DT_UINT8 && !o.has_range) {
        std::copy(s.bytes.begin(), s.bytes.end(), out->begin());
        if (std::all_of(out->begin(), out->end(), [&](unsigned char b) { return b == (*out)[0]; }))
            warn("every voxel of '" + o.input + "' is " + std::to_string((*out)[0]) +
                 ": the volume is constant and has no surface");
        return "none, 8-bit data copied unchanged";
    }
    double lo = INFINITY, hi = -INFINITY;
    int64_t nan = 0, inf = 0;
    for_each_value(s, [&](int64_t, double v) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        } else if (std::isnan(v)) {
            ++nan;
        } else {
            ++inf;
        }
    });
    if (nan + inf > 0) {
        std::printf(
            "  %lld voxel(s) not a number and %lld infinite, of %lld: NaN and -inf are "
            "written as 0, +inf as 255\n",
            (long long)nan, (long long)inf, (long long)n);
    }
    if (nan + inf == n) {
        warn("no voxel of '" + o.input + "' is a finite number");
    } else if (lo == hi) {
        char value[64];
        std::snprintf(value, sizeof value, "%.9g", lo);
        warn("every finite voxel of '" + o.input + "' is " + value +
             ": the volume is constant and has no surface");
    }
    if (!(lo <= hi)) lo = hi = 0;  // no finite value at all
    if (o.has_range) {
        lo = o.lo;
        hi = o.hi;
    }
    const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
    const int64_t step = std::max<int64_t>(n / 10, 1);
    for_each_value(s, [&](int64_t i, double v) {
        double m = std::isfinite(v) ? (v - lo) * scale : (v > 0 ? 255.0 : 0.0);
        (*out)[i] = static_cast<unsigned char>(std::lround(std::clamp(m, 0.0, 255.0)));
        if (n >= (1 << 24) && i % step == step - 1) {
            std::printf("  mapping: %lld%%\n", (long long)((i + 1) * 100 / n));
            std::fflush(stdout);
        }
    });
    char text[160];
    std::snprintf(text, sizeof text, "linear, %.9g..%.9g to 0..255%s", lo, hi,
                  o.has_range ? ", values outside clamped" : " (the data's minimum and maximum)");
    return text;
}

// Averages blocks of f x f x f voxels, f at most the least dimension; a partial
// block at the far edges is dropped.
shape_volume downsample(const shape_volume &v, int f) {
    shape_volume d;
    d.nx = v.nx / f;
    d.ny = v.ny / f;
    d.nz = v.nz / f;
    d.voxels.resize(static_cast<size_t>(d.nx) * d.ny * d.nz);
    size_t idx = 0;
    for (int k = 0; k < d.nz; ++k) {
        for (int j = 0; j < d.ny; ++j) {
            for (int i = 0; i < d.nx; ++i) {
                uint64_t sum = 0, count = 0;
                for (int c = k * f; c < std::min((k + 1) * f, v.nz); ++c)
                    for (int b = j * f; b < std::min((j + 1) * f, v.ny); ++b)
                        for (int a = i * f; a < std::min((i + 1) * f, v.nx); ++a) {
                            sum += v.voxels[a + static_cast<size_t>(v.nx) * (b + size_t(v.ny) * c)];
                            ++count;
                        }
                d.voxels[idx++] = static_cast<unsigned char>((sum + count / 2) / count);
            }
        }
    }
    return d;
}

// The files that make up the input: a NIfTI pair is a header and an image.
std::vector<std::string> input_files(const Options &o) {
    std::vector<std::string> files = {o.input};
    if (o.raw) return files;
    for (char *name : {nifti_findhdrname(o.input.c_str()),
                       nifti_findimgname(o.input.c_str(), NIFTI_FTYPE_NIFTI1_2)}) {
        if (name) files.push_back(name);
        std::free(name);
    }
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

void write_output(const Options &o, partial_file &out, const shape_volume &v,
                  const double spacing[3], const std::string &type_line,
                  const std::string &mapping) {
    std::string source = o.input;
    if (source.size() > 180) source = "..." + source.substr(source.size() - 177);
    const std::string header = "# voxsurf volume written by voxsurf-import\n# source: " + source +
                               "\n# data: " + type_line + "\n# mapping: " + mapping + "\n";
    char dims[200];
    std::snprintf(dims, sizeof dims, "dimensions %d %d %d\nvoxelsize %.9g %.9g %.9g\n", v.nx, v.ny,
                  v.nz, spacing[0], spacing[1], spacing[2]);
    const std::string tail = "#\n#\n#\n#\n";
    std::FILE *f = out.stream();
    const bool ok = std::fputs(header.c_str(), f) >= 0 && std::fputs(dims, f) >= 0 &&
                    std::fputs(tail.c_str(), f) >= 0 &&
                    std::fwrite(v.voxels.data(), 1, v.voxels.size(), f) == v.voxels.size();
    if (!ok || !out.commit(o.force)) {
        if (errno == EEXIST) fail("'%s' exists; use --force to replace it", o.output);
        fail("cannot write '%s': %s", o.output, std::strerror(errno));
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

    const Scan scan = o.raw ? read_raw(o) : read_nifti(o);
    shape_volume v;
    v.nx = static_cast<int>(scan.nx);
    v.ny = static_cast<int>(scan.ny);
    v.nz = static_cast<int>(scan.nz);
    const std::string mapping = to_bytes(scan, o, &v.voxels);
    double spacing[3] = {scan.spacing[0], scan.spacing[1], scan.spacing[2]};
    if (o.downsample > 1) {
        const int f = static_cast<int>(o.downsample);
        v = downsample(v, f);
        for (double &s : spacing) s *= f;
        std::printf("downsampled by %d to %d x %d x %d voxels\n", f, v.nx, v.ny, v.nz);
    }
    write_output(o, out, v, spacing, scan.description, mapping);
    std::printf("wrote %s: %d x %d x %d voxels, voxel size %g x %g x %g\n", o.output.c_str(), v.nx,
                v.ny, v.nz, spacing[0], spacing[1], spacing[2]);
    return 0;
}
