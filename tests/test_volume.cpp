// The volume file loader and cell sampling.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"
#include "volume.h"

namespace {

std::string Bytes(int from, int count) {
    std::string s;
    for (int b = from; b < from + count; ++b) s.push_back(static_cast<char>(b));
    return s;
}

const std::string kHead4 = "# one\n# two\n# three\n# four\n";
const std::string kTail4 = "# seven\n# eight\n# nine\n# ten\n";
const std::string kTail3 = "# eight\n# nine\n# ten\n";

struct LoadCase {
    const char *name;
    std::string file;
    std::string expected_stdout;  // after the "Reading" line
    int nx, ny, nz;
    float sx, sy, sz;
    std::string voxels;  // expected voxel buffer, the whole nx*ny*nz bytes
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

const std::string kVoxels24 = Bytes(0, 24);
const std::string kDims = "dims 2 3 4\n";
const std::string kSizes = "sizes 1 1 2\n";
const std::string kLoadedLines = "2 x 3 x 4 voxels\nvoxel sizes: 1.000, 1.000, 2.000\n";
const std::string kWarning = "WARNING: not all data could be read!\n";

const LoadCase kLoadCases[] = {
    {"Basic", kHead4 + kDims + kSizes + kTail4 + kVoxels24, kLoadedLines, 2, 3, 4, 1, 1, 2,
     kVoxels24},
    {"ShortDataWarnsAndZeroFills", kHead4 + kDims + kSizes + kTail4 + Bytes(0, 20),
     kLoadedLines + kWarning, 2, 3, 4, 1, 1, 2, Bytes(0, 20) + std::string(4, '\0')},
    {"LongDataIgnoresTheRest", kHead4 + kDims + kSizes + kTail4 + Bytes(0, 30), kLoadedLines, 2, 3,
     4, 1, 1, 2, kVoxels24},
    // Line 7 is blank: the skip after the sizes swallows it, so the fourth line
    // read takes the data up to and including its byte 10.
    {"BlankLineAfterSizes", kHead4 + kDims + kSizes + "\n" + kTail3 + kVoxels24,
     kLoadedLines + kWarning, 2, 3, 4, 1, 1, 2, Bytes(11, 13) + std::string(11, '\0')},
    {"WhiteSpaceOnlyLineAfterSizes", kHead4 + kDims + kSizes + " \t \n" + kTail3 + kVoxels24,
     kLoadedLines + kWarning, 2, 3, 4, 1, 1, 2, Bytes(11, 13) + std::string(11, '\0')},
    {"ItemsOverSeveralLinesAndTabs",
     kHead4 + "dims\t2\n3\n\n\t4\n" + "sizes 1\n1\t2\n" + kTail4 + kVoxels24, kLoadedLines, 2, 3, 4,
     1, 1, 2, kVoxels24},
    {"CrLfLineEnds",
     "# one\r\n# two\r\n# three\r\n# four\r\ndims 2 3 4\r\nsizes 1 1 2\r\n"
     "# seven\r\n# eight\r\n# nine\r\n# ten\r\n" +
         kVoxels24,
     kLoadedLines, 2, 3, 4, 1, 1, 2, kVoxels24},
    {"Line253CharsIsOneRead",
     std::string(253, 'x') + "\n# two\n# three\n# four\n" + kDims + kSizes + kTail4 + kVoxels24,
     kLoadedLines, 2, 3, 4, 1, 1, 2, kVoxels24},
    // A 254-character line takes two reads, so the dimension scan starts one line
    // early: its word is "# four" 's "#", "four" fails as a number, the next scan
    // takes "dims" as its word and 2 3 4 as the sizes.
    {"Line254CharsCountsAsTwo",
     std::string(254, 'x') + "\n# two\n# three\n#four\n" + kDims + kSizes + kTail4 + kVoxels24,
     "0 x 0 x 0 voxels\nvoxel sizes: 2.000, 3.000, 4.000\n", 0, 0, 0, 2, 3, 4, ""},
    {"WordOf255Chars", kHead4 + std::string(255, 'w') + " 2 3 4\n" + kSizes + kTail4 + kVoxels24,
     kLoadedLines, 2, 3, 4, 1, 1, 2, kVoxels24},
    // A word longer than the buffer is ignored as a whole, like any other word.
    {"WordLongerThan255Chars",
     kHead4 + std::string(600, 'w') + " 2 3 4\n" + std::string(300, 's') + " 1 1 2\n" + kTail4 +
         kVoxels24,
     kLoadedLines, 2, 3, 4, 1, 1, 2, kVoxels24},
    {"ExponentAndFixedSizes", kHead4 + kDims + "sizes 5e-1 .25 1.5E+1\n" + kTail4 + kVoxels24,
     "2 x 3 x 4 voxels\nvoxel sizes: 0.500, 0.250, 15.000\n", 2, 3, 4, 0.5f, 0.25f, 15.0f,
     kVoxels24},
    // A missing dimension stays 0: zero voxels, no warning.
    {"MissingDimension", kHead4 + "dims 2 3\n" + kSizes + kTail4 + kVoxels24,
     "2 x 3 x 0 voxels\nvoxel sizes: 1.000, 1.000, 2.000\n", 2, 3, 0, 1, 1, 2, ""},
    {"EmptyFile", "", "0 x 0 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", 0, 0, 0, 0, 0, 0, ""},
    {"HeaderEndsEarly", kHead4 + kDims + kSizes, kLoadedLines + kWarning, 2, 3, 4, 1, 1, 2,
     std::string(24, '\0')},
    {"AnyWordAccepted", kHead4 + "%$@! 2 3 4\n" + "123 1 1 2\n" + kTail4 + kVoxels24, kLoadedLines,
     2, 3, 4, 1, 1, 2, kVoxels24},
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {
  protected:
    void TearDown() override { ResetVolume(); }
};

TEST_P(LoadTest, LoadsAsTheFormatSays) {
    const LoadCase &c = GetParam();
    const std::string path = WriteTempFile(std::string("load_") + c.name + ".vol", c.file);
    ::testing::internal::CaptureStdout();
    read_volume(path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "Reading " + path + "\n" + c.expected_stdout);
    EXPECT_EQ(nx, c.nx);
    EXPECT_EQ(ny, c.ny);
    EXPECT_EQ(nz, c.nz);
    EXPECT_EQ(sizex, c.sx);
    EXPECT_EQ(sizey, c.sy);
    EXPECT_EQ(sizez, c.sz);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(volume), c.voxels.size()), c.voxels);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(LoadTest, VoxelOneTwoThreeIsByte23) {
    const std::string path = WriteTempFile("ijk.vol", kHead4 + kDims + kSizes + kTail4 + kVoxels24);
    ::testing::internal::CaptureStdout();
    read_volume(path.c_str());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(volume[voxel2idx(1, 2, 3)], 23);
    ResetVolume();
}

// Failures end the process with status 255 and one line on standard error.
struct FailCase {
    const char *name;
    std::string file;  // written to a temporary file of that name, unless `path` is set
    const char *path;  // a path to use as it is
    std::string stderr_regex;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

const FailCase kFailCases[] = {
    {"Missing", "", "/nonexistent/volume.vol",
     "^read_volume\\(\\): Could not open file '/nonexistent/volume.vol' for reading!\n$"},
    {"Directory", "", "/", "^read_volume\\(\\): Could not open file '/' for reading!\n$"},
    {"NegativeDimension", kHead4 + "dims 2 -3 4\n" + kSizes + kTail4, nullptr,
     "^read_volume\\(\\): '.*NegativeDimension.vol' has a negative dimension: 2 x -3 x 4\n$"},
    {"CountOverflowsInt", kHead4 + "dims 2000 2000 2000\n" + kSizes + kTail4, nullptr,
     "^read_volume\\(\\): '.*CountOverflowsInt.vol' has too many voxels: 2000 x 2000 x 2000 does "
     "not fit "
     "in an int\n$"},
    // Numbers beyond an int clamp to its range, as strtol does for a long.
    {"DimensionBeyondInt", kHead4 + "dims 99999999999999 99999999999999999999999 1\n" + kSizes,
     nullptr,
     "^read_volume\\(\\): '.*DimensionBeyondInt.vol' has too many voxels: 2147483647 x 2147483647 "
     "x 1 does "
     "not fit in an int\n$"},
};

// Named as death tests, so that they run before the other tests start the
// extraction's kept threads: a child forked from a process with threads finds
// the memory they hold unreachable and reports it as leaked when it exits.
class LoadFailureDeathTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(LoadFailureDeathTest, ExitsWith255AndOneLine) {
    const FailCase &c = GetParam();
    const std::string path = c.path ? c.path : WriteTempFile(std::string(c.name) + ".vol", c.file);
    EXPECT_EXIT(read_volume(path.c_str()), ::testing::ExitedWithCode(255), c.stderr_regex);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadFailureDeathTest, ::testing::ValuesIn(kFailCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(LoadFailureDeathTest, FailedAllocationExitsWith255) {
    const std::string path =
        WriteTempFile("alloc.vol", kHead4 + "dims 1000 1000 2000\n" + kSizes + kTail4);
    EXPECT_EXIT(
        {
            // Allow the process little more address space than it has, so that
            // the 2 GB voxel buffer cannot be had.
            rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            long pages = 0;
            if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            limit.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (256u << 20);
            setrlimit(RLIMIT_AS, &limit);
            read_volume(path.c_str());
        },
        ::testing::ExitedWithCode(255),
        "^read_volume\\(\\): could not allocate 2000000000 bytes for the 1000 x 1000 x 2000 "
        "voxels of '.*alloc.vol'\n$");
}

// Every combination of extreme dimensions, through read_volume itself: a
// negative one fails, else a zero one loads an empty volume, else a product
// beyond an int fails, else the volume loads (short: the file has no voxels).
TEST(LoadFailureDeathTest, ExtremeDimensionsInEveryPosition) {
    struct Extreme {
        const char *text;
        long long value;  // as the loader holds it, clamped to int
    };
    const Extreme kExtremes[] = {
        {"0", 0}, {"1", 1}, {"2147483647", INT_MAX}, {"99999999999", INT_MAX}, {"-7", -7},
    };
    for (const Extreme &a : kExtremes) {
        for (const Extreme &b : kExtremes) {
            for (const Extreme &c : kExtremes) {
                const std::string dims = std::string(a.text) + " " + b.text + " " + c.text;
                SCOPED_TRACE(dims);
                const std::string path =
                    WriteTempFile("extreme.vol", kHead4 + "dims " + dims + "\n" + kSizes + kTail4);
                const std::string shown = std::to_string(a.value) + " x " +
                                          std::to_string(b.value) + " x " + std::to_string(c.value);
                std::string message;
                int status = 255;
                if (a.value < 0 || b.value < 0 || c.value < 0) {
                    message = "has a negative dimension: " + shown;
                } else if (a.value == 0 || b.value == 0 || c.value == 0 ||
                           double(a.value) * b.value * c.value <= INT_MAX) {
                    message = "loaded " + shown;
                    status = 0;
                } else {
                    message = "has too many voxels: " + shown + " does not fit in an int";
                }
                EXPECT_EXIT(
                    {
                        read_volume(path.c_str());
                        std::fprintf(stderr, "loaded %d x %d x %d\n", nx, ny, nz);
                        std::exit(0);
                    },
                    ::testing::ExitedWithCode(status), message + "\n$");
            }
        }
    }
}

TEST(ParseVolume, HonoursTheVoxelLimitWithoutExiting) {
    const std::string content = kHead4 + kDims + kSizes + kTail4 + kVoxels24;
    std::FILE *f = fmemopen(const_cast<char *>(content.data()), content.size(), "rb");
    volume_data v;
    EXPECT_EQ(parse_volume(f, 23, nullptr, &v), load_status::over_limit);
    EXPECT_EQ(v.voxels, nullptr);
    std::rewind(f);
    EXPECT_EQ(parse_volume(f, 24, nullptr, &v), load_status::loaded);
    std::fclose(f);
    ASSERT_NE(v.voxels, nullptr);
    EXPECT_EQ(v.voxels[23], 23);
    std::free(v.voxels);
}

// A large file's voxels are its pages, mapped: the same bytes as read, a
// short file still read with its missing voxels 0, and a file that shrinks
// under the process ends it with a line rather than a crash.
TEST(ParseVolume, LargeFilesAreMappedWithTheSameBytes) {
    const int n = 256, depth = 300;  // 19.7 MB of voxels, above the mapping's least
    std::string voxels(static_cast<size_t>(n) * n * depth, '\0');
    for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = static_cast<char>(i * 31 >> 7);
    const std::string head = kHead4 + "dims 256 256 300\n" + kSizes + kTail4;
    struct Case {
        const char *name;
        size_t drop;  // voxel bytes left out of the file
    };
    for (const Case &c : {Case{"whole", 0}, Case{"short", 1000}}) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTempFile(std::string("large_") + c.name + ".vol",
                                               head + voxels.substr(0, voxels.size() - c.drop));
        std::FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        volume_data v;
        EXPECT_EQ(parse_volume(f, SIZE_MAX, nullptr, &v),
                  c.drop ? load_status::short_data : load_status::loaded);
        std::fclose(f);
        ASSERT_NE(v.voxels, nullptr);
        EXPECT_EQ(v.mapping != nullptr, c.drop == 0);
        const std::string got(reinterpret_cast<const char *>(v.voxels), voxels.size());
        EXPECT_TRUE(got == voxels.substr(0, voxels.size() - c.drop) + std::string(c.drop, '\0'));
        release_volume(&v);
        EXPECT_EQ(v.voxels, nullptr);
    }
    const std::string path = WriteTempFile("large_shrinks.vol", head + voxels);
    EXPECT_EXIT(
        {
            std::FILE *f = std::fopen(path.c_str(), "rb");
            volume_data v;
            if (parse_volume(f, SIZE_MAX, nullptr, &v) != load_status::loaded) std::exit(1);
            if (::truncate(path.c_str(), 4096) != 0) std::exit(2);
            volatile unsigned char last = v.voxels[voxels.size() - 1];
            (void)last;
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "the volume file shrank while it was in use");
}

// ---- Cell sampling ----

TEST(CellSampling, Voxel2IdxIsXFastest) {
    MakeVolume(3, 2, 2, std::vector<unsigned char>(12));
    EXPECT_EQ(voxel2idx(0, 0, 0), 0);
    EXPECT_EQ(voxel2idx(1, 1, 1), 10);
    EXPECT_EQ(voxel2idx(2, 1, 1), 11);
    EXPECT_EQ(voxel2idx(2, 0, 1), 8);
    ResetVolume();
}

TEST(CellSampling, CornerCIsTheVoxelAtIndexCOfA2Cube) {
    MakeVolume(2, 2, 2, {10, 20, 30, 40, 50, 60, 70, 80});
    cell c = get_cell(0, 0, 0);
    for (int corner = 0; corner < 8; ++corner) {
        EXPECT_EQ(c.value[corner], 10 * (corner + 1)) << corner;
        EXPECT_EQ(c.p[corner].x, float(corner & 1));
        EXPECT_EQ(c.p[corner].y, float(corner >> 1 & 1));
        EXPECT_EQ(c.p[corner].z, float(corner >> 2 & 1));
    }
    ResetVolume();
}

TEST(CellSampling, PositionsAreVoxelIndicesWhateverTheSizes) {
    shape_volume v = make_random(9, 9, 9, 5);
    MakeVolume(v, 2.0f, 0.5f, 1.5f);
    cell c = get_cell(5, 6, 7);
    EXPECT_EQ(c.p[0].x, 5);
    EXPECT_EQ(c.p[0].y, 6);
    EXPECT_EQ(c.p[0].z, 7);
    EXPECT_EQ(c.p[7].x, 6);
    EXPECT_EQ(c.p[7].y, 7);
    EXPECT_EQ(c.p[7].z, 8);
    EXPECT_EQ(c.value[6], v.voxels[5 + 9 * (7 + 9 * 8)]);
    // The neighbour along x shares corners 1, 3, 5, 7 as its 0, 2, 4, 6.
    cell d = get_cell(6, 6, 7);
    for (int corner : {0, 2, 4, 6}) {
        EXPECT_EQ(d.value[corner], c.value[corner + 1]);
        EXPECT_EQ(0, std::memcmp(&d.p[corner], &c.p[corner + 1], sizeof(vec3)));
    }
    ResetVolume();
}

}  // namespace
