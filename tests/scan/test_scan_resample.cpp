// Changing a converted scan's grid: cubic voxels, where the scan lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "output/volume_file.h"
#include "scan/scan_front_end.h"
#include "scan/scan_resample.h"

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

// A grid of half the slice step blends neighbouring slices with weights 0
// and 0.5 alone: every pair of bytes, one in each slice, gives the
// straightforward resampler's byte between them.
TEST(CubicVoxels, HalfStepSlicesGiveTheStraightforwardBytesForEveryPair) {
    converted_scan s;
    s.nx = s.ny = 256;
    s.nz = 2;
    s.spacing[0] = s.spacing[1] = 0.5;
    s.spacing[2] = 1;
    s.voxels.resize(256 * 256 * 2);
    for (int j = 0; j < 256; ++j) {
        for (int i = 0; i < 256; ++i) {
            s.voxels[size_t(j * 256 + i)] = static_cast<unsigned char>(i);
            s.voxels[size_t(65536 + j * 256 + i)] = static_cast<unsigned char>(j);
        }
    }
    const std::vector<unsigned char> want = ReferenceResample(s, 0.5);
    resample_cubic(&s, 0.5);
    ASSERT_EQ(s.nz, 3);
    EXPECT_EQ(std::vector<unsigned char>(s.voxels.begin(), s.voxels.end()), want);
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
