// The scan front end's pieces that need no scan file: the iso-value rule, the
// canonical voxel order, recognition by content and the header lines.
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "output/volume_file.h"
#include "scan/iso_suggestions.h"
#include "scan/scan_front_end.h"
#include "scan/scan_orientation.h"
#include "scan/scan_resample.h"

namespace {

std::string TempPath(const std::string &name) { return ::testing::TempDir() + name; }

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Above T in data units and above the matched iso-value in bytes agree but for
// the values inside T's own step.
// A conversion that needs more memory than the process may map is refused
// with both sizes before anything is allocated.
TEST(Memory, AConversionBeyondTheAddressSpaceLimitIsRefusedWithItsSizes) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        std::FILE *f = std::fopen("/proc/self/statm", "r");
        if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) _exit(4);
        std::fclose(f);
        const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256 << 20);
        const rlimit r = {limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(5);
        check_memory("scan", 1 << 20);  // fits
        try {
            check_memory("scan", int64_t(1) << 30);
        } catch (const scan_error &e) {
            const std::string text = e.what();
            _exit(text.find("'scan' needs 1024 MB of memory") != std::string::npos &&
                          text.find("(ulimit -v)") != std::string::npos
                      ? 0
                      : 3);
        }
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A span beyond double's range maps like any other, never all to 0.
TEST(ValueMapping, SpansBeyondDoublesRangeMapAndReadBack) {
    value_mapping m;
    m.lo = -1.7e308;
    m.hi = 1.7e308;
    EXPECT_EQ(m.byte_of(m.lo), 0);
    EXPECT_EQ(m.byte_of(0), 128);  // half way: 127.5 rounds up
    EXPECT_EQ(m.byte_of(m.hi), 255);
    EXPECT_NE(m.text().find("(1.333e+306 per step)"), std::string::npos) << m.text();
    EXPECT_DOUBLE_EQ(m.value_at(255), m.hi);
    const iso_match t = match_iso(m, 0);
    EXPECT_EQ(t.iso, 128);
    EXPECT_GT(t.from, 0);
    EXPECT_EQ(m.byte_of(std::nextafter(t.from, -INFINITY)), 128);
}

TEST(IsoMatch, ShowsOnlyValuesAboveTheThresholdAndAllBeyondItsStep) {
    value_mapping m;
    m.lo = -1024;
    m.hi = 3071;
    m.units = "HU";
    const double step = (m.hi - m.lo) / 255;
    for (int k = 0; k < 255; ++k) {
        // Step boundaries: values from lo + (k + 0.5) * step map to byte k + 1.
        const double boundary = m.lo + (k + 0.5) * step;
        for (double t : {std::nextafter(boundary, -INFINITY), boundary,
                         std::nextafter(boundary, INFINITY), boundary + step / 3}) {
            SCOPED_TRACE(t);
            const iso_match r = match_iso(m, t);
            for (double v = t - 2 * step; v < t + 2 * step; v += step / 16) {
                if (m.byte_of(v) > r.iso) {
                    EXPECT_GT(v, t);
                }
                if (v > t + step && !r.none) {
                    EXPECT_GT(m.byte_of(v), r.iso);
                }
            }
            if (!r.none) {
                EXPECT_GT(m.byte_of(r.from), r.iso);
                EXPECT_LE(m.byte_of(std::nextafter(r.from, -INFINITY)), r.iso);
            }
        }
    }
    EXPECT_EQ(match_iso(m, -5000).iso, 0);
    EXPECT_TRUE(match_iso(m, 3071).none);
    // An exact half step up rounds up: on 0..319, 159.5 is byte 127.5 exactly,
    // which 159.5 * (255 / 319) makes 127.49999999999999.
    value_mapping half;
    half.lo = 0;
    half.hi = 319;
    EXPECT_EQ(half.byte_of(159.5), 128);
    EXPECT_EQ(m.text(), "-1024..3071 HU to 0..255 (16.06 HU per step)");
}

// A 2 x 3 x 4 scan whose voxel n holds n, stored with the axes of `axis`.
scan_image Scan(const int64_t dims[3], const double axis[3][3], const double origin[3]) {
    scan_image s;
    s.type = sample_type::i16;
    s.oriented = true;
    for (int a = 0; a < 3; ++a) {
        s.dims[a] = dims[a];
        s.origin[a] = origin[a];
        for (int c = 0; c < 3; ++c) s.axis[a][c] = axis[a][c];
    }
    return s;
}

struct OrderCase {
    const char *name;
    int from[3];   // the stored axis that becomes x, y and z
    bool flip[3];  // whether it runs backwards
    double tilt;   // radians of obliquity about z
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class CanonicalOrder : public ::testing::TestWithParam<OrderCase> {};

// A RAS volume, stored as the case says, comes back to the same voxels, axes and origin.
TEST_P(CanonicalOrder, StoredAxesComeBackToRas) {
    const OrderCase &c = GetParam();
    const int64_t ras_dims[3] = {2, 3, 4};
    const double spacing[3] = {0.5, 1, 2}, ras_origin[3] = {-10, 20, 30};
    std::vector<int16_t> ras(24);
    for (int i = 0; i < 24; ++i) ras[i] = static_cast<int16_t>(i * 7 - 50);

    // Stored axis a is RAS axis r where from[r] = a.
    int64_t dims[3];
    double axis[3][3] = {}, origin[3];
    int to[3];
    for (int r = 0; r < 3; ++r) to[c.from[r]] = r;
    for (int a = 0; a < 3; ++a) {
        const int r = to[a];
        dims[a] = ras_dims[r];
        axis[a][r] = (c.flip[r] ? -1 : 1) * spacing[r];
    }
    for (int r = 0; r < 3; ++r)
        origin[r] = ras_origin[r] + (c.flip[r] ? spacing[r] * (ras_dims[r] - 1) : 0);
    // A small rotation about z keeps the closest order.
    for (int a = 0; a < 3; ++a) {
        const double x = axis[a][0], y = axis[a][1];
        axis[a][0] = x * std::cos(c.tilt) - y * std::sin(c.tilt);
        axis[a][1] = x * std::sin(c.tilt) + y * std::cos(c.tilt);
    }
    scan_image s = Scan(dims, axis, origin);
    s.bytes.resize(48);
    int64_t idx[3];
    for (idx[2] = 0; idx[2] < dims[2]; ++idx[2])
        for (idx[1] = 0; idx[1] < dims[1]; ++idx[1])
            for (idx[0] = 0; idx[0] < dims[0]; ++idx[0]) {
                int64_t p[3];
                for (int a = 0; a < 3; ++a) {
                    const int r = to[a];
                    p[r] = c.flip[r] ? ras_dims[r] - 1 - idx[a] : idx[a];
                }
                const int16_t v = ras[p[0] + 2 * (p[1] + 3 * p[2])];
                std::memcpy(&s.bytes[2 * (idx[0] + dims[0] * (idx[1] + dims[1] * idx[2]))], &v, 2);
            }

    EXPECT_EQ(to_canonical_order(&s, "scan"), "RAS");
    EXPECT_EQ(s.dims[0], 2);
    EXPECT_EQ(s.dims[1], 3);
    EXPECT_EQ(s.dims[2], 4);
    EXPECT_EQ(std::memcmp(s.bytes.data(), ras.data(), 48), 0);
    for (int r = 0; r < 3; ++r) {
        EXPECT_GT(s.axis[r][r], 0);
        if (c.tilt == 0) {
            EXPECT_NEAR(s.origin[r], ras_origin[r], 1e-12);
        }
    }
    EXPECT_EQ(s.notes.size(), c.tilt == 0 ? 0u : 1u);
    if (c.tilt != 0) {
        EXPECT_EQ(s.notes.at(0),
                  "'scan' is oblique by 10.0 degrees: the voxel grid is kept, its direction is "
                  "in the header");
    }
}

const OrderCase kOrders[] = {
    {"RAS", {0, 1, 2}, {false, false, false}, 0},
    {"LAS", {0, 1, 2}, {true, false, false}, 0},
    {"LPS", {0, 1, 2}, {true, true, false}, 0},
    {"LPI", {0, 1, 2}, {true, true, true}, 0},
    {"permuted SRA", {1, 2, 0}, {false, false, false}, 0},
    {"permuted and flipped", {2, 0, 1}, {true, false, true}, 0},
    {"oblique by 10 degrees", {0, 1, 2}, {true, false, false}, 0.1745},
};
std::string OrderName(const ::testing::TestParamInfo<OrderCase> &param) {
    std::string n = param.param.name;
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}
INSTANTIATE_TEST_SUITE_P(Scans, CanonicalOrder, ::testing::ValuesIn(kOrders), OrderName);

TEST(CanonicalOrder, WithoutOrientationTheOrderIsKept) {
    scan_image s;
    s.dims[0] = s.dims[1] = s.dims[2] = 1;
    s.bytes = {9};
    EXPECT_EQ(to_canonical_order(&s, "scan"), "as stored");
    EXPECT_EQ(s.bytes[0], 9);
    EXPECT_EQ(s.notes.size(), 1u);
}

// Axes of any finite size are ordered; axes that place no volume are refused by name.
TEST(CanonicalOrder, ExtremeAxesAreOrderedAndDegenerateOnesRefused) {
    struct Case {
        const char *name;
        double axis[3][3];
        bool refused;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        // Squares of these underflow and overflow.
        {"1e-170 and 1e300", {{0, 1e-170, 0}, {1e300, 0, 0}, {0, 0, -1e-170}}, false},
        {"a zero axis", {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true},
        {"an infinite axis", {{inf, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true},
        {"axes in one plane", {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scan_image s;
        s.dims[0] = s.dims[1] = s.dims[2] = 2;
        s.bytes.assign(8, 0);
        s.bytes[1] = 7;  // voxel (1, 0, 0): along the first stored axis
        s.oriented = true;
        std::memcpy(s.axis, c.axis, sizeof s.axis);
        if (c.refused) {
            EXPECT_THROW(to_canonical_order(&s, "scan"), scan_error);
            continue;
        }
        EXPECT_EQ(to_canonical_order(&s, "scan"), "RAS");
        // The first stored axis points along +y and the third along -z: the
        // voxel is now at (0, 1, 1).
        EXPECT_EQ(s.bytes[6], 7);
        for (int r = 0; r < 3; ++r) EXPECT_GT(s.axis[r][r], 0);
    }
}

// Recognition looks at the bytes only: the names here all lie.
TEST(RecogniseScan, ByContentNotName) {
    std::string nifti1(352, '\0');
    nifti1[0] = static_cast<char>(348 & 0xff);
    nifti1[1] = static_cast<char>(348 >> 8);
    nifti1.replace(344, 4, std::string("n+1\0", 4));
    std::string nifti2(544, '\0');
    nifti2.replace(4, 4, std::string("n+2\0", 4));
    std::string dicm(132, '\0');
    dicm.replace(128, 4, "DICM");
    // (0008,0005) CS, explicit little endian, as a file without its header begins.
    const std::string no_meta(
        "\x08\x00\x05\x00"
        "CS\x0a\x00"
        "ISO_IR 100",
        18);
    const std::string volume = "# a volume file\n#\n#\n#\ndimensions 1 1 1\nvoxelsize 1 1 1\n";

    struct Case {
        const char *name;
        std::string bytes;
        scan_kind kind;
    } cases[] = {
        {"a.vol", nifti1, scan_kind::nifti},
        {"b.dcm", nifti2, scan_kind::nifti},
        {"c.nii", dicm, scan_kind::dicom},
        {"d.nii.gz", no_meta, scan_kind::dicom},
        {"e.dcm", volume, scan_kind::none},
        {"f.nii", "", scan_kind::none},
        {"g.img", std::string(4, '\x08'), scan_kind::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(TempPath(c.name), c.bytes);
        EXPECT_EQ(recognise_scan(TempPath(c.name)), c.kind);
    }
    // A NIfTI header inside gzip.
    const std::string gz = TempPath("h.vol");
    gzFile f = gzopen(gz.c_str(), "wb");
    gzwrite(f, nifti1.data(), static_cast<unsigned>(nifti1.size()));
    gzclose(f);
    EXPECT_EQ(recognise_scan(gz), scan_kind::nifti);
    EXPECT_EQ(recognise_scan(TempPath("no such file")), scan_kind::none);
}

TEST(VolumeHeader, LinesStayShortAndReadBack) {
    converted_scan s;
    s.nx = 3;
    s.ny = 4;
    s.nz = 5;
    s.spacing[0] = 0.7;
    s.spacing[2] = 2.5;
    s.origin[0] = -123.456789;
    s.origin[2] = 1e-7;
    s.orientation = "RAS";
    s.mapping.lo = -1024;
    s.mapping.hi = 3071;
    s.mapping.units = "HU";
    // An oblique grid: i and j turned 30 degrees about k.
    const double c = std::cos(M_PI / 6), n = std::sin(M_PI / 6);
    const double direction[3][3] = {{c, n, 0}, {-n, c, 0}, {0, 0, -1}};
    std::copy(&direction[0][0], &direction[0][0] + 9, &s.direction[0][0]);
    s.description = "int16, DICOM CT series, 5 slice(s)";
    const std::string header = volume_file_header(s);
    int lines = 0;
    for (size_t at = 0, end; (end = header.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LT(end - at + 1, 254u);
        ++lines;
    }
    EXPECT_EQ(lines, 10);
    const std::string path = TempPath("header.vol");
    WriteFile(path, header + std::string(60, '\0'));
    const volume_geometry g = read_volume_geometry(path);
    ASSERT_TRUE(g.has_spacing && g.has_origin);
    EXPECT_DOUBLE_EQ(g.spacing[0], 0.7);
    EXPECT_DOUBLE_EQ(g.spacing[2], 2.5);
    EXPECT_NEAR(g.origin[0], -123.456789, 1e-4);  // millimetres to 7 digits
    EXPECT_EQ(g.orientation, "RAS");
    ASSERT_TRUE(g.has_direction);
    for (int a = 0; a < 3; ++a) {
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(g.direction[a][r], direction[a][r], 1e-9);
    }
    EXPECT_EQ(header.rfind("# voxsurf volume written by voxsurf-import\n# direction: ", 0), 0u);
    EXPECT_NE(header.find("\n# mapping: -1024..3071 HU to 0..255 (16.06 HU per step)\n"),
              std::string::npos);
    EXPECT_NE(header.find("\n# value-range: -1024 3071 HU\n"), std::string::npos);
}

}  // namespace

namespace {

const char kPydicomFiles[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// JPEG lossless (process 14) is the one common syntax no greyscale test file
// ships in: GDCM's own encoder writes MR_small in it, and the front end must
// read back the pixels of the uncompressed file.
TEST(DicomSyntax, JpegLosslessReadsAsTheUncompressedFile) {
    const std::string source = std::string(kPydicomFiles) + "MR_small.dcm";
    if (!std::ifstream(source)) GTEST_SKIP() << "python3-pydicom's test files are not installed";
    gdcm::ImageReader reader;
    reader.SetFileName(source.c_str());
    ASSERT_TRUE(reader.Read());
    gdcm::ImageChangeTransferSyntax change;
    change.SetTransferSyntax(gdcm::TransferSyntax::JPEGLosslessProcess14_1);
    change.SetInput(reader.GetImage());
    ASSERT_TRUE(change.Change());
    const std::string jpeg = TempPath("mr_jpeg_lossless.dcm");
    gdcm::ImageWriter writer;
    writer.SetFileName(jpeg.c_str());
    writer.SetFile(reader.GetFile());
    writer.SetImage(change.GetOutput());
    ASSERT_TRUE(writer.Write());

    scan_request request;
    request.inputs = {source};
    const converted_scan plain = read_scan(request);
    request.inputs = {jpeg};
    const converted_scan compressed = read_scan(request);
    EXPECT_NE(compressed.description.find("DICOM MR"), std::string::npos);
    EXPECT_EQ(compressed.voxels, plain.voxels);
    EXPECT_EQ(compressed.mapping.text(), plain.mapping.text());
}

}  // namespace

namespace {

// A 3 x 3 x 3 scan, 1 x 1 x 2 mm, whose bytes grow by 40 per slice.
scan_image Ramp() {
    scan_image s;
    s.oriented = true;
    s.dims[0] = s.dims[1] = s.dims[2] = 3;
    s.axis[2][2] = 2;
    s.origin[0] = -5;
    s.origin[2] = 7;
    for (int k = 0; k < 3; ++k)
        for (int n = 0; n < 9; ++n) s.bytes.push_back(static_cast<unsigned char>(40 * k));
    return s;
}

// A length that is a whole number of target steps, but for the decimal noise
// of positions, keeps its last plane; one a tenth of a step short does not.
TEST(CubicVoxels, NoiseInPositionsKeepsTheLastPlane) {
    converted_scan s;
    s.nx = s.ny = 2;
    s.nz = 5;
    const struct {
        double spacing;
        int64_t planes;
    } cases[] = {{3.0, 13}, {2.999999, 13}, {3.000001, 13}, {2.975, 12}};
    for (const auto &c : cases) {
        s.spacing[2] = c.spacing;
        int64_t dims[3];
        cubic_dims(s, 1.0, dims);
        EXPECT_EQ(dims[2], c.planes) << c.spacing;
        EXPECT_EQ(dims[0], 2);
    }
}

TEST(CubicVoxels, AnisotropicScansAreResampledTrilinearlyWhereTheyLie) {
    scan_request r;
    const converted_scan c = convert_scan(Ramp(), r, "ramp");
    ASSERT_EQ(std::make_tuple(c.nx, c.ny, c.nz), std::make_tuple(3, 3, 5));
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(c.voxel_size[a], 1);
        EXPECT_DOUBLE_EQ(c.spacing[a], 1);
    }
    EXPECT_EQ(c.origin[0], -5);
    EXPECT_EQ(c.origin[2], 7);
    // Halfway between slices is halfway between their values.
    for (int z = 0; z < 5; ++z) EXPECT_EQ(c.voxels[static_cast<size_t>(z) * 9 + 4], 20 * z) << z;

    // Twice as coarse: 2 mm cubes.
    r.downsample = 2;
    const converted_scan d = convert_scan(Ramp(), r, "ramp");
    EXPECT_EQ(std::make_tuple(d.nx, d.ny, d.nz), std::make_tuple(2, 2, 3));
    EXPECT_DOUBLE_EQ(d.spacing[2], 2);

    // Cubes of a chosen size: 0.5 mm.
    r = scan_request();
    r.spacing_out = 0.5;
    const converted_scan h = convert_scan(Ramp(), r, "ramp");
    EXPECT_EQ(std::make_tuple(h.nx, h.ny, h.nz), std::make_tuple(5, 5, 9));
    EXPECT_DOUBLE_EQ(h.spacing[1], 0.5);

    // The scan's own grid.
    r = scan_request();
    r.keep_spacing = true;
    const converted_scan k = convert_scan(Ramp(), r, "ramp");
    EXPECT_EQ(k.nz, 3);
    EXPECT_EQ(k.voxel_size[2], 2);
    EXPECT_NE(volume_file_header(k).find("\nvoxelsize 1 1 2\n# spacing-mm: 1 1 2\n"),
              std::string::npos);
}

// The straightforward trilinear resampler, voxel by voxel: the reference the
// separable one must match byte for byte.
std::vector<unsigned char> ReferenceResample(const converted_scan &s, double target) {
    int64_t dims[3];
    cubic_dims(s, target, dims);
    struct Tap {
        int i0;
        float w;
    };
    auto taps = [&](int64_t count, int n, double spacing) {
        std::vector<Tap> t;
        for (int64_t o = 0; o < count; ++o) {
            const double x = std::min(o * target / spacing, static_cast<double>(n - 1));
            int i0 = static_cast<int>(std::floor(x));
            if (i0 >= n - 1) i0 = std::max(n - 2, 0);
            t.push_back({i0, n > 1 ? static_cast<float>(x - i0) : 0.0f});
        }
        return t;
    };
    const auto tx = taps(dims[0], s.nx, s.spacing[0]), ty = taps(dims[1], s.ny, s.spacing[1]),
               tz = taps(dims[2], s.nz, s.spacing[2]);
    const size_t sy = static_cast<size_t>(s.nx), sz = sy * s.ny;
    const size_t step_x = s.nx > 1 ? 1 : 0, step_y = s.ny > 1 ? sy : 0, step_z = s.nz > 1 ? sz : 0;
    std::vector<unsigned char> out;
    for (const Tap &z : tz) {
        for (const Tap &y : ty) {
            for (const Tap &x : tx) {
                const unsigned char *p = s.voxels.data() + z.i0 * sz + y.i0 * sy + x.i0;
                auto row = [&](const unsigned char *q) { return q[0] + x.w * (q[step_x] - q[0]); };
                const float r00 = row(p), r10 = row(p + step_y), r01 = row(p + step_z),
                            r11 = row(p + step_y + step_z);
                const float r0 = r00 + y.w * (r10 - r00), r1 = r01 + y.w * (r11 - r01);
                const float v = r0 + z.w * (r1 - r0);
                out.push_back(static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f)));
            }
        }
    }
    return out;
}

// Separable, plane by plane on every core and skipping the axes it need not
// touch, the resampler still gives the straightforward one's bytes: random
// volumes and spacings, with every mix of axes that keep their spacing
// (trial's low bits) and axes that are blended.
TEST(CubicVoxels, SeparableResamplingGivesTheStraightforwardBytes) {
    std::mt19937 random(20261221);
    const double spacings[] = {0.5, 0.7, 1.0, 1.5, 2.5, 3.0};
    for (int trial = 0; trial < 48; ++trial) {
        converted_scan s;
        s.nx = 1 + static_cast<int>(random() % 17);
        s.ny = 1 + static_cast<int>(random() % 13);
        s.nz = 1 + static_cast<int>(random() % 11);
        const double target = spacings[random() % 6];
        for (int a = 0; a < 3; ++a)
            s.spacing[a] = (trial >> a & 1) ? target : spacings[random() % 6];
        s.voxels.resize(static_cast<size_t>(s.nx) * s.ny * s.nz);
        for (unsigned char &v : s.voxels) v = static_cast<unsigned char>(random());
        SCOPED_TRACE(std::to_string(s.nx) + " x " + std::to_string(s.ny) + " x " +
                     std::to_string(s.nz) + " at " + std::to_string(s.spacing[0]) + ", " +
                     std::to_string(s.spacing[1]) + ", " + std::to_string(s.spacing[2]) + " to " +
                     std::to_string(target));
        const std::vector<unsigned char> want = ReferenceResample(s, target);
        resample_cubic(&s, target);
        EXPECT_EQ(std::vector<unsigned char>(s.voxels.begin(), s.voxels.end()), want);
    }
}

TEST(CubicVoxels, TheCeilingCoarsensTheSpacingAndSaysSo) {
    scan_request r;
    r.max_voxels = 20;
    std::vector<std::string> lines;
    r.progress = [&](const std::string &line) { lines.push_back(line); };
    const converted_scan c = convert_scan(Ramp(), r, "ramp");
    EXPECT_LE(static_cast<int64_t>(c.nx) * c.ny * c.nz, 20);
    EXPECT_GT(c.spacing[0], 1);
    EXPECT_EQ(c.spacing[0], c.spacing[2]);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("the spacing is coarsened to"), std::string::npos) << lines.back();
}

}  // namespace

namespace {

// Two populations, at 40 and 200, with a few voxels between: Otsu splits
// them between the two, and the percentiles fall inside the foreground.
TEST(IsoSuggestions, OtsuSplitsTwoPopulationsAndPercentilesCountTheForeground) {
    byte_histogram h{};
    h[0] = 100000;  // background
    h[40] = 3000;
    h[41] = 1000;
    h[120] = 10;
    h[200] = 1000;
    h[201] = 1000;
    // Every split keeps each population whole.
    const int k = otsu_threshold(h);
    EXPECT_TRUE(k == 0 || k == 41 || (k >= 120 && k < 200)) << k;
    h[0] = 0;
    EXPECT_GE(otsu_threshold(h), 41);
    EXPECT_LT(otsu_threshold(h), 200);
    // 6010 voxels above 0: 3000 at 40, then 1000 at 41, 10 at 120, 1000 at 200,
    // 1000 at 201.  Half of them lie at or below 41, three quarters at or below
    // 200, nine tenths at or below 201.
    const std::vector<iso_suggestion> s = suggest_isos(h);
    ASSERT_EQ(s.size(), 4u);  // no background: both of Otsu's thresholds are one
    std::map<std::string, int> iso;
    for (const iso_suggestion &x : s) iso[x.name] = x.iso;
    EXPECT_EQ(iso["50th percentile"], 41);
    EXPECT_EQ(iso["75th percentile"], 200);
    EXPECT_EQ(iso["90th percentile"], 201);
    EXPECT_EQ(iso["Otsu's threshold"], otsu_threshold(h));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end(),
                               [](const auto &a, const auto &b) { return a.iso < b.iso; }));
    // Above a background of its own (CT's air): the percentiles count only
    // what lies above it.
    byte_histogram ct{};
    ct[3] = 1000000;  // air and its noise
    ct[5] = 1000;
    ct[130] = 3000;  // soft tissue
    ct[200] = 1000;  // bone
    std::set<int> isos;
    for (const iso_suggestion &x : suggest_isos(ct, 60, "-500 HU")) {
        if (x.name != "Otsu's threshold") {
            EXPECT_GT(x.iso, 60) << x.name;
        }
        if (x.name.find("above") != std::string::npos) {
            EXPECT_EQ(x.name, "Otsu's threshold above -500 HU");
        }
        isos.insert(x.iso);
    }
    EXPECT_TRUE(isos.count(130) && isos.count(200));
    // A constant volume has nothing to split.
    byte_histogram flat{};
    flat[7] = 10;
    EXPECT_EQ(otsu_threshold(flat), 0);
}

}  // namespace
