#include <gtest/gtest.h>

#include "surface/placement.h"

namespace {

// The output's placement: the input's, or voxel units; moved back by the
// padding; LPS negates x and y and keeps the winding.
TEST(Placement, TheOutputsFrameComposesTheInputsPaddingAndLps) {
    const double input[3][4] = {{0.5, 0, 0, 10}, {0, -2, 0, 20}, {0, 0.1, 3, -5}};
    const struct {
        const char *name;
        bool voxel_units;
        int pad;
        bool lps;
        double want[3][4];
    } cases[] = {
        {"as the input", false, 0, false, {{0.5, 0, 0, 10}, {0, -2, 0, 20}, {0, 0.1, 3, -5}}},
        {"padded", false, 1, false, {{0.5, 0, 0, 9.5}, {0, -2, 0, 22}, {0, 0.1, 3, -8.1}}},
        {"LPS", false, 0, true, {{-0.5, 0, 0, -10}, {0, 2, 0, -20}, {0, 0.1, 3, -5}}},
        {"voxel units, padded", true, 1, false, {{1, 0, 0, -1}, {0, 1, 0, -1}, {0, 0, 1, -1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        double out[3][4];
        output_placement(input, c.voxel_units, c.pad, c.lps, out);
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[r][k], c.want[r][k], 1e-12) << r << k;
        }
        EXPECT_EQ(mirrors(out), c.voxel_units ? false : mirrors(input));
    }
}

}  // namespace
