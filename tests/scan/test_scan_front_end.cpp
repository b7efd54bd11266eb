// The front end: conversions refused for their size, the iso-value rule, and
// recognition by content.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "scan/scan_front_end.h"

namespace {

std::string TempPath(const std::string &name) { return ::testing::TempDir() + name; }

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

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

// Above T in data units and above the matched iso-value in bytes agree but for
// the values inside T's own step.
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

}  // namespace
