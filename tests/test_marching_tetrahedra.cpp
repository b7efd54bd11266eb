// Vector maths and the marching-tetrahedra extraction of one cell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "marching_tetrahedra.h"
#include "support/support.h"
#include "v3math.h"

namespace {

// Comparison is exact, with no tolerance, so an expected value must be the very float the code
// computes. Negative zero still counts as equal to 0 here, unlike in SameBits.
void ExpectVec(vec3 v, float x, float y, float z) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

// Compares stored bytes rather than float values: 0 and -0 differ, while identical NaN patterns
// match.
bool SameBits(vec3 a, vec3 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- Vector maths ----

TEST(V3Math, Operations) {
    ExpectVec(v3_create(1, 2, 3), 1, 2, 3);
    ExpectVec(v3_add(v3_multiply({1, 0, 0}, 0.5f), v3_multiply({2, 1, 0}, 0.5f)), 1.5f, 0.5f, 0);
    ExpectVec(v3_subtract({1, 1, 1}, {0, 0, 0}), 1, 1, 1);
    ExpectVec(v3_subtract({0, 0, 0}, {1, 1, 1}), -1, -1, -1);
    ExpectVec(v3_crossprod({1, 0, 0}, {0, 1, 0}), 0, 0, 1);
    ExpectVec(v3_crossprod({0, 1, 0}, {1, 0, 0}), 0, 0, -1);
    ExpectVec(v3_crossprod({2, 3, 4}, {2, 3, 4}), 0, 0, 0);
    ExpectVec(v3_crossprod({1, 2, 3}, {4, 5, 6}), -3, 6, -3);
    ExpectVec(v3_normalize({3, 4, 0}), 0.6f, 0.8f, 0);
    ExpectVec(v3_normalize({0, 0, -2}), 0, 0, -1);
}

// A zero vector has length 0, so each component becomes 0/0, which no equality check could match;
// hence isnan.
TEST(V3Math, NormalizingZeroGivesNaNs) {
    vec3 n = v3_normalize({0, 0, 0});
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
}

// ---- Marching tetrahedra ----

cell CellWithAbove(unsigned pattern, unsigned char above = 200, unsigned char below = 0) {
    cell c;
    // Bits 0, 1 and 2 of the corner number are its x, y and z, so corner 6 (binary 110) sits at
    // (0, 1, 1). The same number selects the corner's bit in `pattern`: 0x41 puts corners 0 and 6
    // above.
    for (int corner = 0; corner < 8; ++corner) {
        c.p[corner] = v3_create(float(corner & 1), float(corner >> 1 & 1), float(corner >> 2 & 1));
        c.value[corner] = (pattern >> corner & 1) ? above : below;
    }
    return c;
}

// Holds positions only, so results from the reference and from the generator compare without the
// normals, which the generator leaves unset.
struct Tri {
    vec3 p[3];
};

// The triangles the case list gives for `c`, row by row.
std::vector<Tri> Expected(const cell &c, unsigned char iso) {
    // Twelve is the most a cell can give: six tetrahedra with at most two triangles each.
    vec3 tri[12][3];
    const int count = ReferenceCellTriangles(c.p, c.value, iso, tri);
    std::vector<Tri> out;
    for (int t = 0; t < count; ++t) out.push_back({{tri[t][0], tri[t][1], tri[t][2]}});
    return out;
}

std::vector<Tri> Generate(const cell &c, unsigned char iso) {
    triangle t[12];
    int n = generate_cell_triangles(t, c, iso);
    std::vector<Tri> out;
    for (int i = 0; i < n; ++i) out.push_back({{t[i].p[0], t[i].p[1], t[i].p[2]}});
    return out;
}

void ExpectSameTriangles(const std::vector<Tri> &got, const std::vector<Tri> &want,
                         const char *what) {
    // The fatal check leaves this function before the loop could index past the shorter list; the
    // calling test carries on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        for (int q = 0; q < 3; ++q)
            EXPECT_TRUE(SameBits(got[i].p[q], want[i].p[q])) << what << " triangle " << i;
}

// Every one of the 256 above/not-above patterns exercises each row, three of
// each handedness, with each of its 16 cases: the cell's output must be the
// case list's, triangle for triangle and point for point.
TEST(MarchingTetrahedra, AllPatternsFollowTheCaseTable) {
    std::set<int> twelve;
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        cell c = CellWithAbove(pattern);
        std::vector<Tri> got = Generate(c, 128);
        std::string what = "pattern " + std::to_string(pattern);
        ExpectSameTriangles(got, Expected(c, 128), what.c_str());
        // A tetrahedron split one corner against three gives one triangle, and one split two
        // against two gives two. An even total therefore means that the one-against-three splits
        // pair up.
        EXPECT_EQ(got.size() % 2, 0u) << what;
        if (got.size() == 12) twelve.insert(pattern);
        // The complement gives exactly the same output.
        ExpectSameTriangles(Generate(CellWithAbove(~pattern & 255), 128), got, what.c_str());
    }
    auto bits = [](std::initializer_list<int> corners) {
        int p = 0;
        for (int c : corners) p |= 1 << c;
        return p;
    };
    // Twelve triangles need all six tetrahedra split two against two. The patterns form
    // complementary pairs that sum to 255: 129 and 126, 23 and 232, 105 and 150.
    EXPECT_EQ(twelve, (std::set<int>{bits({0, 7}), bits({1, 2, 3, 4, 5, 6}), bits({0, 1, 2, 4}),
                                     bits({3, 5, 6, 7}), bits({0, 3, 5, 6}), bits({1, 2, 4, 7})}));
}

// Every point is the midpoint of a cell edge or diagonal whose ends lie on
// different sides of the iso-value, and a tetrahedron edge it is.
TEST(MarchingTetrahedra, EveryPointIsTheMidpointOfACrossingEdge) {
    // Pairs keep the order of their row, so an edge could be held both ways round. That is
    // harmless, since the midpoint and the crossing test are symmetric.
    std::set<std::pair<int, int>> tet_edges;
    for (const auto &row : kTetRows)
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b) tet_edges.insert({row[a], row[b]});
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        cell c = CellWithAbove(pattern);
        for (const Tri &t : Generate(c, 128)) {
            for (const vec3 &p : t.p) {
                bool found = false;
                for (const auto &[a, b] : tet_edges) {
                    // Coordinates are 0 or 1, so each half-sum is exactly 0, 0.5 or 1 and can be
                    // compared bit for bit.
                    vec3 m = {(c.p[a].x + c.p[b].x) / 2, (c.p[a].y + c.p[b].y) / 2,
                              (c.p[a].z + c.p[b].z) / 2};
                    // Position alone does not identify an edge: (0.5, 0.5, 0) is the midpoint of
                    // both 0-3 and 1-2. One tetrahedron edge that matches and crosses is enough.
                    if (SameBits(m, p) && (c.value[a] > 128) != (c.value[b] > 128)) found = true;
                }
                EXPECT_TRUE(found)
                    << "pattern " << pattern << " point " << p.x << "," << p.y << "," << p.z;
            }
        }
    }
}

TEST(MarchingTetrahedra, WorkedCells) {
    auto pattern = [](std::initializer_list<int> corners) {
        unsigned p = 0;
        for (int c : corners) p |= 1u << c;
        return p;
    };
    // Corner 0 alone: one triangle per row, each ending at the centre.
    std::vector<Tri> t = Generate(CellWithAbove(pattern({0})), 128);
    ASSERT_EQ(t.size(), 6u);
    // These are the midpoints of 0-1, 0-3 and 0-7, the three edges that leave corner 0 in the
    // first row.
    ExpectVec(t[0].p[0], 0.5f, 0, 0);
    ExpectVec(t[0].p[1], 0.5f, 0.5f, 0);
    ExpectVec(t[0].p[2], 0.5f, 0.5f, 0.5f);
    for (const Tri &tri : t) ExpectVec(tri.p[2], 0.5f, 0.5f, 0.5f);

    t = Generate(CellWithAbove(pattern({7})), 128);
    ASSERT_EQ(t.size(), 6u);
    // Now corner 7 is the one cut off, and the points lie on 0-7, 3-7 and 1-7.
    ExpectVec(t[0].p[0], 0.5f, 0.5f, 0.5f);
    ExpectVec(t[0].p[1], 1, 1, 0.5f);
    ExpectVec(t[0].p[2], 1, 0.5f, 0.5f);

    t = Generate(CellWithAbove(pattern({0, 1})), 128);
    // Each row contains corner 0. The two that also contain corner 1 split two against two, giving
    // 2 * 2 + 4 * 1 = 8.
    ASSERT_EQ(t.size(), 8u);
    ExpectVec(t[0].p[0], 0.5f, 0.5f, 0.5f);
    ExpectVec(t[0].p[1], 0.5f, 0.5f, 0);
    ExpectVec(t[0].p[2], 1, 0.5f, 0.5f);
    // The two triangles form a quad. They share the side between the midpoints of 1-7 and 0-3, run
    // in opposite directions, so both wind the same way.
    ExpectVec(t[1].p[0], 1, 0.5f, 0.5f);
    ExpectVec(t[1].p[1], 0.5f, 0.5f, 0);
    ExpectVec(t[1].p[2], 1, 0.5f, 0);

    EXPECT_EQ(Generate(CellWithAbove(pattern({0, 1, 2, 3})), 128).size(), 8u);
    EXPECT_EQ(Generate(CellWithAbove(pattern({0, 7})), 128).size(), 12u);
}

TEST(MarchingTetrahedra, OnlyTheSideOfTheIsoValueCounts) {
    // Equal is not above; 129 and 255 are alike; nothing is above 255.
    EXPECT_TRUE(Generate(CellWithAbove(0xFF, 128, 128), 128).empty());
    EXPECT_TRUE(Generate(CellWithAbove(0x01, 128, 0), 128).empty());
    // Pattern 0x29 raises corners 0, 3 and 5. The second cell's lower value, 128, equals the
    // iso-value and so still counts as not above. Points are midpoints, not interpolated, so the
    // differing values must not move them.
    ExpectSameTriangles(Generate(CellWithAbove(0x29, 129, 3), 128),
                        Generate(CellWithAbove(0x29, 255, 128), 128), "129 vs 255");
    for (unsigned pattern = 0; pattern < 256; ++pattern)
        EXPECT_TRUE(Generate(CellWithAbove(pattern, 255, 0), 255).empty());
}

TEST(MarchingTetrahedra, WritesOnlyThePointsOfItsTriangles) {
    triangle t[12];
    // The fill byte marks memory as unwritten, so a later difference from `untouched` reveals a
    // stray write.
    std::memset(t, 0x5A, sizeof t);
    triangle untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    int n = generate_cell_triangles(t, CellWithAbove(0x01), 128);
    ASSERT_EQ(n, 6);
    // Normals must keep the fill in all twelve entries, even the six in use. Entries 6 to 11 must
    // be unchanged as a whole.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(0, std::memcmp(t[i].n, untouched.n, sizeof t[i].n)) << i;
        if (i >= n) {
            EXPECT_EQ(0, std::memcmp(&t[i], &untouched, sizeof t[i])) << i;
        }
    }
}

}  // namespace
