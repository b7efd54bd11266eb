// Marching cubes' 256 patterns: every one closed inside its cell, joined
// crack-free to every neighbour, wound outward, with its points on the edges
// that cross.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "surface/cube_cells.h"
#include "surface/cube_counts.h"

namespace {

using Point = std::array<int, 3>;  // half-grid offsets
using Edge = std::pair<Point, Point>;

Point At(const oriented_cell &m, int q) { return {m.half[q][0], m.half[q][1], m.half[q][2]}; }

bool Above(int code, const Point &corner) {
    return code >> (corner[0] / 2 | corner[1] / 2 << 1 | corner[2] / 2 << 2) & 1;
}

// The ends of the cell edge a point stands for.
std::pair<Point, Point> Ends(const Point &p) {
    Point lo = p, hi = p;
    for (int a = 0; a < 3; ++a) {
        if (p[a] == 1) {
            lo[a] = 0;
            hi[a] = 2;
        }
    }
    return {lo, hi};
}

std::vector<Edge> DirectedEdges(const oriented_cell &m) {
    std::vector<Edge> edges;
    for (int t = 0; t < m.count; ++t) {
        for (int q = 0; q < 3; ++q)
            edges.push_back({At(m, m.corner[t][q]), At(m, m.corner[t][(q + 1) % 3])});
    }
    return edges;
}

// The directed edges of a pattern in its face `axis` = side (0 or 2).
std::set<Edge> FaceEdges(const oriented_cell &m, int axis, int side) {
    std::set<Edge> out;
    for (const Edge &e : DirectedEdges(m)) {
        if (e.first[axis] == side && e.second[axis] == side) out.insert(e);
    }
    return out;
}

TEST(CubeCells, EveryPatternIsClosedInItsCellAndWoundOutward) {
    const oriented_cell *cells = cube_cells();
    int most = 0;
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const oriented_cell &m = cells[code];
        EXPECT_EQ(cube_cell_triangles()[code], m.count);
        most = std::max(most, m.count);
        // One point on each axis edge whose ends differ, and no other.
        int crossing = 0;
        for (int c = 0; c < 8; ++c) {
            for (int a = 0; a < 3; ++a) {
                if (!(c >> a & 1) && (code >> c & 1) != (code >> (c | 1 << a) & 1)) ++crossing;
            }
        }
        EXPECT_EQ(m.points, crossing);
        for (int q = 0; q < m.points; ++q) {
            const Point p = At(m, q);
            EXPECT_EQ(std::count(p.begin(), p.end(), 1), 1);
            const auto ends = Ends(p);
            EXPECT_NE(Above(code, ends.first), Above(code, ends.second));
        }
        // Each directed edge once; an edge without its reverse lies in a face.
        const std::vector<Edge> edges = DirectedEdges(m);
        const std::set<Edge> unique(edges.begin(), edges.end());
        EXPECT_EQ(unique.size(), edges.size());
        for (const Edge &e : edges) {
            if (unique.count({e.second, e.first})) continue;
            bool in_face = false;
            for (int a = 0; a < 3; ++a)
                in_face = in_face || (e.first[a] == e.second[a] && e.first[a] != 1);
            EXPECT_TRUE(in_face);
        }
        // Each normal points from the region above to the rest, at every corner.
        for (int t = 0; t < m.count; ++t) {
            const Point p0 = At(m, m.corner[t][0]), p1 = At(m, m.corner[t][1]),
                        p2 = At(m, m.corner[t][2]);
            int n[3], u[3], v[3];
            for (int a = 0; a < 3; ++a) {
                u[a] = p1[a] - p0[a];
                v[a] = p2[a] - p0[a];
            }
            n[0] = u[1] * v[2] - u[2] * v[1];
            n[1] = u[2] * v[0] - u[0] * v[2];
            n[2] = u[0] * v[1] - u[1] * v[0];
            // Never against an edge's direction from above to below, and along
            // at least one of them (a normal may stand across one edge).
            int sum = 0;
            for (const Point &p : {p0, p1, p2}) {
                auto ends = Ends(p);
                if (Above(code, ends.second)) std::swap(ends.first, ends.second);
                int towards_below = 0;
                for (int a = 0; a < 3; ++a)
                    towards_below += n[a] * (ends.second[a] - ends.first[a]);
                EXPECT_GE(towards_below, 0) << "triangle " << t;
                sum += towards_below;
            }
            EXPECT_GT(sum, 0) << "triangle " << t;
            // No triangle lies in a face, where the neighbour's could lie too.
            for (int a = 0; a < 3; ++a)
                EXPECT_FALSE(p0[a] == p1[a] && p1[a] == p2[a] && p0[a] != 1) << "triangle " << t;
        }
    }
    // Marching cubes' own tables cut no cell into more than five triangles.
    EXPECT_LE(most, 5);
}

TEST(CubeCells, NeighboursShareEveryFaceWithoutCracks) {
    const oriented_cell *cells = cube_cells();
    for (int axis = 0; axis < 3; ++axis) {
        // The corners on the near face (bit `axis` clear), in order.
        std::vector<int> near;
        for (int c = 0; c < 8; ++c) {
            if (!(c >> axis & 1)) near.push_back(c);
        }
        for (int low = 0; low < 256; ++low) {
            // The cell after `low` along the axis: its near corners are low's
            // far ones, its far corners take all 16 patterns.
            for (int far = 0; far < 16; ++far) {
                int high = 0;
                for (int i = 0; i < 4; ++i) {
                    const int c = near[i];
                    if (low >> (c | 1 << axis) & 1) high |= 1 << c;
                    if (far >> i & 1) high |= 1 << (c | 1 << axis);
                }
                std::set<Edge> expected;
                for (Edge e : FaceEdges(cells[low], axis, 2)) {
                    e.first[axis] = e.second[axis] = 0;
                    expected.insert({e.second, e.first});
                }
                ASSERT_EQ(FaceEdges(cells[high], axis, 0), expected)
                    << "axis " << axis << ", cells " << low << " and " << high;
            }
        }
    }
}

}  // namespace

// The bit-parallel count against the patterns' own triangles: every
// crossing pattern alone in a lane, then words of random patterns, counted
// over the crossed lanes only.
TEST(CubeCells, BitParallelCountIsThePatternsTriangles) {
    const int *triangles = cube_cell_triangles();
    auto words_of = [](const std::vector<int> &codes, uint64_t c[8]) {
        for (int k = 0; k < 8; ++k) {
            c[k] = 0;
            for (size_t lane = 0; lane < codes.size(); ++lane)
                c[k] |= uint64_t(codes[lane] >> k & 1) << lane;
        }
    };
    for (int code = 1; code < 255; ++code) {
        SCOPED_TRACE(code);
        for (int lane : {0, code % 64, 63}) {
            std::vector<int> codes(64, 0);
            codes[size_t(lane)] = code;
            uint64_t c[8];
            words_of(codes, c);
            EXPECT_EQ(count_cube_triangles(c, uint64_t(1) << lane), triangles[code]);
        }
    }
    uint32_t seed = 7;
    for (int round = 0; round < 200; ++round) {
        std::vector<int> codes(64);
        uint64_t cells = 0;
        long long expected = 0;
        for (size_t lane = 0; lane < 64; ++lane) {
            seed = seed * 1664525u + 1013904223u;
            codes[lane] = int(seed >> 24);
            // Some lanes left out, and the uncrossed patterns never in.
            if ((seed >> 8 & 3) != 0 && codes[lane] != 0 && codes[lane] != 255) {
                cells |= uint64_t(1) << lane;
                expected += triangles[codes[lane]];
            }
        }
        uint64_t c[8];
        words_of(codes, c);
        EXPECT_EQ(count_cube_triangles(c, cells), expected) << round;
    }
}
