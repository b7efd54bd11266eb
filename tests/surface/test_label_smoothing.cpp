// The smoothed surfaces of label maps against their true boundaries: balls,
// half-balls in a shell, a torus.  Smoothing must bring the points close to
// the boundary the voxels were sampled from, keep each label's volume, keep
// every point in its cell, turn no face inward, and leave the points shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "surface/label_faces.h"
#include "surface/label_smoothing.h"
#include "util/dvec3.h"

namespace {

constexpr int kSide = 96;
constexpr double kCentre = 47.5;  // between voxel centres
const dvec3 kTorusCentre = {18, 18, 78};

double Radius(const dvec3 &p) {
    return std::sqrt((p[0] - kCentre) * (p[0] - kCentre) + (p[1] - kCentre) * (p[1] - kCentre) +
                     (p[2] - kCentre) * (p[2] - kCentre));
}
double TorusDistance(const dvec3 &p) {  // to the torus's surface
    const double dx = p[0] - kTorusCentre[0], dy = p[1] - kTorusCentre[1],
                 dz = p[2] - kTorusCentre[2];
    return std::fabs(std::hypot(std::hypot(dx, dy) - 9.3, dz) - 4.2);
}

// Half-balls of radius 20 (labels 1 and 2) meeting on the plane x = 47.5, a
// shell to radius 26 about them (3), a torus of radii 9.3 and 4.2 (7); a
// voxel's label is the region its centre lies in.
uint32_t Truth(const dvec3 &p) {
    const dvec3 t = p - kTorusCentre;
    if (std::hypot(std::hypot(t[0], t[1]) - 9.3, t[2]) < 4.2) return 7;
    const double r = Radius(p);
    if (r < 20) return p[0] < kCentre ? 1 : 2;
    return r < 26 ? 3 : 0;
}

// The distance from p to the boundary of `label`'s true region.
double BoundaryDistance(uint32_t label, const dvec3 &p) {
    const double r = Radius(p);
    if (label == 3) return std::min(std::fabs(r - 20), std::fabs(r - 26));
    if (label == 7) return TorusDistance(p);
    // A half-ball: its hemisphere or its flat disc.
    const double side = label == 1 ? kCentre - p[0] : p[0] - kCentre;
    const double rho = std::hypot(p[1] - kCentre, p[2] - kCentre);
    const double to_disc = rho <= 20 ? std::fabs(side) : std::hypot(side, rho - 20);
    return side >= 0 ? std::min(std::fabs(r - 20), to_disc) : to_disc;
}

double TrueVolume(uint32_t label) {
    const double pi = 3.14159265358979323846;
    if (label == 3) return 4.0 / 3 * pi * (26.0 * 26 * 26 - 20.0 * 20 * 20);
    if (label == 7) return 2 * pi * pi * 9.3 * 4.2 * 4.2;
    return 2.0 / 3 * pi * 20 * 20 * 20;
}

struct smoothed {
    int dims[3] = {kSide, kSide, kSide};
    std::vector<uint32_t> labels;
    label_surfaces before, after;
    label_smoothing_counts counts;
};

const smoothed &Smoothed() {
    static const smoothed s = [] {
        smoothed m;
        m.labels.resize(size_t(kSide) * kSide * kSide);
        for (int k = 0; k < kSide; ++k)
            for (int j = 0; j < kSide; ++j)
                for (int i = 0; i < kSide; ++i)
                    m.labels[(size_t(k) * kSide + j) * kSide + i] =
                        Truth({double(i), double(j), double(k)});
        m.before = extract_label_faces(m.labels.data(), m.dims, 4);
        m.after = m.before;
        m.counts = smooth_label_surfaces(m.after, m.labels.data(), m.dims, 4);
        return m;
    }();
    return s;
}

dvec3 At(const label_surfaces &s, uint32_t v) { return to_dvec3(&s.positions[3 * size_t(v)]); }

double Enclosed(const label_surfaces &s, const fresh_vector<uint32_t> &t) {
    double v = 0;
    for (size_t f = 0; f + 2 < t.size(); f += 3)
        v += dot(At(s, t[f]), cross(At(s, t[f + 1]), At(s, t[f + 2]))) / 6;
    return v;
}

}  // namespace

TEST(LabelSmoothing, BringsEachLabelToItsTrueBoundaryAndKeepsItsVolume) {
    const smoothed &m = Smoothed();
    ASSERT_EQ(m.after.labels, (std::vector<uint32_t>{1, 2, 3, 7}));
    // The largest RMS distance each label may keep, in voxels; unsmoothed,
    // the voxel corners are about 0.45 away.
    const double most[] = {0.04, 0.04, 0.04, 0.07};
    for (size_t l = 0; l < m.after.labels.size(); ++l) {
        const uint32_t label = m.after.labels[l];
        SCOPED_TRACE(label);
        const fresh_vector<uint32_t> &t = m.after.triangles[l];
        std::vector<char> seen(m.after.point_count(), 0);
        double sum = 0, before = 0;
        size_t points = 0;
        for (const uint32_t v : t) {
            if (seen[v]) continue;
            seen[v] = 1;
            sum += std::pow(BoundaryDistance(label, At(m.after, v)), 2);
            before += std::pow(BoundaryDistance(label, At(m.before, v)), 2);
            ++points;
        }
        EXPECT_LE(std::sqrt(sum / double(points)), most[l]);
        EXPECT_GT(std::sqrt(before / double(points)), 0.3);
        // Its volume is its voxels' volume, which lies near the true one.
        const double voxels = double(std::count(m.labels.begin(), m.labels.end(), label));
        EXPECT_NEAR(Enclosed(m.after, t), voxels, 0.001 * voxels);
        EXPECT_NEAR(voxels, TrueVolume(label), 0.015 * TrueVolume(label));
    }
}

TEST(LabelSmoothing, KeepsPointsInTheirCellsFacesOutwardAndEveryThreadCountAlike) {
    const smoothed &m = Smoothed();
    // Each point within the cube of the voxel centres about its corner.
    for (size_t x = 0; x < m.after.positions.size(); ++x)
        ASSERT_LE(std::fabs(m.after.positions[x] - m.before.positions[x]), 0.5f);
    // Each face still points out of its label: along the voxel face's normal.
    for (size_t l = 0; l < m.after.labels.size(); ++l) {
        const fresh_vector<uint32_t> &t = m.after.triangles[l];
        for (size_t f = 0; f + 2 < t.size(); f += 3) {
            const dvec3 now = cross(At(m.after, t[f + 1]) - At(m.after, t[f]),
                                    At(m.after, t[f + 2]) - At(m.after, t[f]));
            const dvec3 was = cross(At(m.before, t[f + 1]) - At(m.before, t[f]),
                                    At(m.before, t[f + 2]) - At(m.before, t[f]));
            ASSERT_GT(dot(now, was), 0) << "label " << m.after.labels[l] << " face " << f / 3;
        }
    }
    // The triangles are untouched: the labels' shared faces stay one set of
    // points, and every surface stays closed.
    EXPECT_TRUE(m.after.triangles == m.before.triangles);
    for (int threads : {1, 3}) {
        label_surfaces again = m.before;
        smooth_label_surfaces(again, m.labels.data(), m.dims, threads);
        EXPECT_TRUE(again.positions == m.after.positions) << threads << " threads";
    }
}
