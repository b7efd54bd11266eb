// The volume file's header lines, and its geometry read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "output/volume_file.h"

namespace {

std::string TempPath(const std::string &name) { return ::testing::TempDir() + name; }

// The temporary stream is destroyed at the end of this statement, which flushes and closes the
// file, so a read that follows sees every byte.
void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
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
    // Row a is the unit vector of grid axis a: i is (0.866, 0.5, 0), j is (-0.5, 0.866, 0) and k
    // runs along -z.
    const double direction[3][3] = {{c, n, 0}, {-n, c, 0}, {0, 0, -1}};
    std::copy(&direction[0][0], &direction[0][0] + 9, &s.direction[0][0]);
    s.description = "int16, DICOM CT series, 5 slice(s)";
    const std::string header = volume_file_header(s);
    int lines = 0;
    for (size_t at = 0, end; (end = header.find('\n', at)) != std::string::npos; at = end + 1) {
        // The length counts the newline, so a line may hold at most 252 characters before it.
        EXPECT_LT(end - at + 1, 254u);
        ++lines;
    }
    EXPECT_EQ(lines, 10);
    const std::string path = TempPath("header.vol");
    // The 60 zero bytes are the voxels, one byte for each of 3 x 4 x 5.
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
    // Searching backwards from position 0 can match only at the very start, so this also fixes the
    // direction as the second line.
    EXPECT_EQ(header.rfind("# voxsurf volume written by voxsurf-import\n# direction: ", 0), 0u);
    // The step is (3071 + 1024) / 255 = 16.0588, printed as 16.06.
    EXPECT_NE(header.find("\n# mapping: -1024..3071 HU to 0..255 (16.06 HU per step)\n"),
              std::string::npos);
    EXPECT_NE(header.find("\n# value-range: -1024 3071 HU\n"), std::string::npos);
}

}  // namespace
