// The faces of a label map against what a label map's boundaries are: each
// label closed, its enclosed volume its voxels' count, and the faces two
// labels share the same points wound both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "surface/label_faces.h"
#include "util/dvec3.h"

namespace {

struct label_map {
    int dims[3];
    std::vector<uint32_t> labels;
};

// Two half-balls touching on the plane x = 15.5 between voxel centres,
// labels 1 and 2, in a shell, label 3; a lone voxel, label 9, in a corner.
label_map Balls() {
    label_map m{{32, 30, 28}, {}};
    m.labels.assign(size_t(32) * 30 * 28, 0);
    for (int k = 0; k < 28; ++k) {
        for (int j = 0; j < 30; ++j) {
            for (int i = 0; i < 32; ++i) {
                const double r = std::sqrt((i - 15.5) * (i - 15.5) + (j - 14.7) * (j - 14.7) +
                                           (k - 13.2) * (k - 13.2));
                uint32_t l = 0;
                if (r < 8) l = i < 15.5 ? 1 : 2;
                if (r >= 8 && r < 11) l = 3;
                m.labels[(size_t(k) * 30 + j) * 32 + i] = l;
            }
        }
    }
    m.labels[0] = 9;
    return m;
}

size_t Count(const label_map &m, uint32_t label) {
    size_t n = 0;
    for (uint32_t l : m.labels) n += l == label;
    return n;
}

// The volume a closed surface encloses, by the divergence theorem.
double Enclosed(const label_surfaces &s, const fresh_vector<uint32_t> &t) {
    double v = 0;
    for (size_t f = 0; f + 2 < t.size(); f += 3) {
        const dvec3 a = to_dvec3(&s.positions[3 * size_t(t[f])]),
                    b = to_dvec3(&s.positions[3 * size_t(t[f + 1])]),
                    c = to_dvec3(&s.positions[3 * size_t(t[f + 2])]);
        v += dot(a, cross(b, c)) / 6;
    }
    return v;
}

}  // namespace

TEST(LabelFaces, EachLabelIsClosedAroundItsVoxelsAndNeighboursShareTheirFaces) {
    const label_map m = Balls();
    const label_surfaces s = extract_label_faces(m.labels.data(), m.dims, 1);
    ASSERT_EQ(s.labels, (std::vector<uint32_t>{1, 2, 3, 9}));
    std::map<uint32_t, std::set<std::tuple<uint32_t, uint32_t, uint32_t>>> faces;
    for (size_t l = 0; l < s.labels.size(); ++l) {
        SCOPED_TRACE(s.labels[l]);
        const fresh_vector<uint32_t> &t = s.triangles[l];
        // Closed: every directed edge once, and its reverse once.
        std::map<std::pair<uint32_t, uint32_t>, int> edges;
        for (size_t f = 0; f + 2 < t.size(); f += 3) {
            for (int q = 0; q < 3; ++q) ++edges[{t[f + q], t[f + (q + 1) % 3]}];
            faces[s.labels[l]].emplace(t[f], t[f + 1], t[f + 2]);
        }
        for (const auto &[e, n] : edges) {
            ASSERT_EQ(n, 1);
            ASSERT_EQ(edges.count({e.second, e.first}), 1u);
        }
        EXPECT_TRUE(is_closed_surface(t.data(), t.size() / 3));
        // Wound outward, around exactly its voxels.
        EXPECT_NEAR(Enclosed(s, t), double(Count(m, s.labels[l])), 1e-6);
    }
    // The half-balls' common faces are one set of points, wound both ways:
    // a triangle of one reversed is a triangle of the other.
    size_t shared = 0;
    for (const auto &[a, b, c] : faces[1]) shared += faces[2].count({a, c, b});
    EXPECT_GT(shared, 100u);
    // The lone voxel: a unit cube about its centre.
    EXPECT_EQ(s.triangles[3].size(), 36u);
    // Every thread count gives the same points in the same order.
    for (int threads : {2, 7}) {
        const label_surfaces again = extract_label_faces(m.labels.data(), m.dims, threads);
        EXPECT_TRUE(again.positions == s.positions);
        EXPECT_TRUE(again.triangles == s.triangles);
    }
}

TEST(LabelFaces, VoxelsTouchingAlongAnEdgeOrAtACornerGiveSheetsOfTheirOwn) {
    // Label 5: two voxels touching along an edge, a third touching one of
    // them at a corner only; label 6 fills the other two voxels about the
    // edge, so that it pinches there too.
    const int dims[3] = {4, 4, 4};
    std::vector<uint32_t> labels(64, 0);
    auto at = [&](int i, int j, int k) -> uint32_t & {
        return labels[size_t((k * 4 + j) * 4 + i)];
    };
    at(1, 1, 1) = 5;
    at(2, 2, 1) = 5;
    at(3, 3, 2) = 5;
    at(2, 1, 1) = 6;
    at(1, 2, 1) = 6;
    const label_surfaces s = extract_label_faces(labels.data(), dims, 2);
    ASSERT_EQ(s.labels, (std::vector<uint32_t>{5, 6}));
    for (size_t l = 0; l < 2; ++l) {
        SCOPED_TRACE(s.labels[l]);
        const fresh_vector<uint32_t> &t = s.triangles[l];
        EXPECT_TRUE(is_closed_surface(t.data(), t.size() / 3));
        EXPECT_NEAR(Enclosed(s, t), l == 0 ? 3.0 : 2.0, 1e-9);
    }
    // The copies stand where the points they copy stand: 2 at the edge's
    // ends for each label, 1 at the corner.
    ASSERT_EQ(s.same_as.size(), s.point_count());
    size_t copies = 0;
    for (size_t v = 0; v < s.point_count(); ++v) {
        if (s.same_as[v] == v) continue;
        ++copies;
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(s.positions[3 * v + size_t(a)],
                      s.positions[3 * size_t(s.same_as[v]) + size_t(a)]);
    }
    EXPECT_EQ(copies, 5u);
    // A surface that pinches is not closed in that sense: the faces as
    // they were before the copies.
    std::vector<uint32_t> merged(s.triangles[0].begin(), s.triangles[0].end());
    for (uint32_t &v : merged) v = s.same_as[v];
    EXPECT_FALSE(is_closed_surface(merged.data(), merged.size() / 3));
}
