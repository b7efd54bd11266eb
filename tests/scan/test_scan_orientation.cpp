// The canonical voxel order: stored axes brought to RAS+.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "scan/scan_orientation.h"

namespace {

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

    bool flips[3];
    EXPECT_EQ(to_canonical_order(&s, "scan", flips), "RAS");
    EXPECT_EQ(s.dims[0], 2);
    EXPECT_EQ(s.dims[1], 3);
    EXPECT_EQ(s.dims[2], 4);
    // Flips alone are left to the writer of the bytes; a permutation leaves none.
    const bool permuted = to[0] != 0 || to[1] != 1 || to[2] != 2;
    for (int r = 0; r < 3; ++r) EXPECT_EQ(flips[r], !permuted && c.flip[r]);
    std::vector<int16_t> placed(24);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) {
                int16_t v;
                std::memcpy(&v, &s.bytes[2 * (i + 2 * (j + 3 * k))], 2);
                placed[size_t((flips[0] ? 1 - i : i) +
                              2 * ((flips[1] ? 2 - j : j) + 3 * (flips[2] ? 3 - k : k)))] = v;
            }
    EXPECT_EQ(std::memcmp(placed.data(), ras.data(), 48), 0);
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
    bool flips[3];
    EXPECT_EQ(to_canonical_order(&s, "scan", flips), "as stored");
    EXPECT_FALSE(flips[0] || flips[1] || flips[2]);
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
        bool flips[3];
        if (c.refused) {
            EXPECT_THROW(to_canonical_order(&s, "scan", flips), scan_error);
            continue;
        }
        EXPECT_EQ(to_canonical_order(&s, "scan", flips), "RAS");
        // The first stored axis points along +y and the third along -z: the
        // voxel is now at (0, 1, 1).
        EXPECT_EQ(s.bytes[6], 7);
        for (int r = 0; r < 3; ++r) EXPECT_GT(s.axis[r][r], 0);
    }
}

}  // namespace
