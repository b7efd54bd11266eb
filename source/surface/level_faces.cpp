/*
 * Turns a sample volume into a binary label map and its face surface, and then gives each surface
 * point a better starting place and a box it may move in. The work runs in two parallel passes
 * with the face extraction between them: the first fills `inside`, which the extraction and the
 * second pass both read, so that order must stay. In the second pass each point looks only at the
 * cell of eight voxel centres about it: the level's crossings on the cell's edges are averaged,
 * and where the samples are smooth the mean is refined on a cubic interpolation. Each pass writes
 * only the elements of its own index range, so the slabs share nothing they change.
 */
#include "surface/level_faces.h"

#include <algorithm>
#include <cmath>

#include "util/check.h"
#include "util/parallel.h"

level_faces extract_level_faces(const walk_samples &samples, const int dims[3], int threads) {
    VOXSURF_CHECK(threads >= 1);
    level_faces out;
    const int64_t size_x = dims[0], size_y = dims[1], size_z = dims[2];
    const size_t count = size_t(size_x) * size_t(size_y) * size_t(size_z);
    out.inside.resize(count);
    const double level = samples.level;
    for_slabs(
        static_cast<int64_t>(count),
        [&](int64_t first, int64_t last, int64_t) {
            // The comparison is strict: a sample equal to the level counts as outside, and so does
            // a NaN. The test of the edges below relies on this, since two samples on different
            // sides can then never be equal.
            for (int64_t i = first; i < last; ++i)
                out.inside[size_t(i)] = sample_value(samples, size_t(i)) > level ? 1 : 0;
        },
        threads);
    out.surfaces = extract_label_faces(out.inside.data(), dims, threads);
    const label_surfaces &s = out.surfaces;
    const size_t n = s.point_count();
    out.start.positions.resize(3 * n);
    out.start.low.resize(3 * n);
    out.start.high.resize(3 * n);
    // Indices are signed because the cell of a point on the volume's border reaches one voxel
    // outside, to -1 or to the size itself.
    auto in_volume = [&](int64_t i, int64_t j, int64_t k) {
        return i >= 0 && j >= 0 && k >= 0 && i < size_x && j < size_y && k < size_z;
    };
    // Does no range check of its own, so callers ask in_volume first or clamp the indices.
    auto value = [&](int64_t i, int64_t j, int64_t k) {
        return sample_value(samples, size_t((k * size_y + j) * size_x + i));
    };
    for_slabs(
        static_cast<int64_t>(n),
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t v = first; v < last; ++v) {
                // Points lie at voxel corners, half-way between centres, so c is the upper voxel
                // of the cell on each axis and c - 1 the lower. A corner at 2.5 gives c = 3 and
                // the voxels 2 and 3; one at -0.5 gives c = 0, with voxel -1 outside the volume.
                const float *corner = &s.positions[3 * size_t(v)];
                const int64_t c[3] = {std::lround(corner[0] + 0.5f), std::lround(corner[1] + 0.5f),
                                      std::lround(corner[2] + 0.5f)};
                double sum[3] = {0, 0, 0}, freedom = 0;
                int crossings = 0;
                // The cell's twelve edges: from voxel d along axis a.
                for (int d = 0; d < 8; ++d) {
                    for (int a = 0; a < 3; ++a) {
                        // An edge is taken only from its lower end, so of the 24 pairs of d and a
                        // the twelve real edges remain, each once.
                        if (d & (1 << a)) continue;
                        int64_t p[3] = {c[0] - 1 + (d & 1), c[1] - 1 + ((d >> 1) & 1),
                                        c[2] - 1 + ((d >> 2) & 1)};
                        int64_t q[3] = {p[0], p[1], p[2]};
                        ++q[a];
                        const bool p_in = in_volume(p[0], p[1], p[2]),
                                   q_in = in_volume(q[0], q[1], q[2]);
                        // A voxel outside the volume is below the level, which closes the surface
                        // at the border; testing p_in first also keeps the lookup in range.
                        const bool p_above =
                                       p_in &&
                                       out.inside[size_t((p[2] * size_y + p[1]) * size_x + p[0])],
                                   q_above =
                                       q_in &&
                                       out.inside[size_t((q[2] * size_y + q[1]) * size_x + q[0])];
                        if (p_above == q_above) continue;
                        // Where the level crosses, from p (0) to q (1), and
                        // how far the samples leave it open.
                        double t = 0.5, open = 0.5;
                        // Where one end lies outside there is no sample to interpolate with, so
                        // the crossing stays at the middle, on the voxel's face, with the full
                        // half voxel open.
                        if (p_in && q_in) {
                            const double vp = value(p[0], p[1], p[2]), vq = value(q[0], q[1], q[2]);
                            // The ends are on different sides of the level, so vq - vp is not
                            // zero. With level 10, vp 8 and vq 16, t is 0.25.
                            t = std::min(std::max((level - vp) / (vq - vp), 0.0), 1.0);
                            // The samples beyond either end; the edge's own
                            // where the volume ends.
                            int64_t b[3] = {p[0], p[1], p[2]}, e[3] = {q[0], q[1], q[2]};
                            --b[a];
                            ++e[a];
                            // A missing neighbour takes the end's own value, so its difference is
                            // zero and the slope counts as stopping there.
                            const double vb =
                                in_volume(b[0], b[1], b[2]) ? value(b[0], b[1], b[2]) : vp;
                            const double ve =
                                in_volume(e[0], e[1], e[2]) ? value(e[0], e[1], e[2]) : vq;
                            // 1 where the slope goes on beyond both ends, 0
                            // where it stops at them.
                            const double going_on = ((ve - vq) + (vp - vb)) / (2 * (vq - vp));
                            open = 0.5 * (1 - std::min(std::max(going_on, 0.0), 1.0));
                        }
                        for (int x = 0; x < 3; ++x) sum[x] += double(p[x]) + (x == a ? t : 0);
                        // The least certain crossing decides for the whole point.
                        freedom = std::max(freedom, open);
                        ++crossings;
                    }
                }
                double at3[3];
                // Without a crossing the point stays on its corner, and as freedom is then 0 it is
                // held there.
                for (int x = 0; x < 3; ++x) at3[x] = crossings ? sum[x] / crossings : corner[x];
                // Where the samples are smooth about it, onto the level of
                // their Catmull-Rom interpolation, by Newton's steps from the
                // crossings' mean: there the linear crossings' mean cuts the
                // corners of a curved surface.
                for (int step = 0; crossings && freedom < 0.5 && step < 4; ++step) {
                    double w[3][4], dw[3][4];
                    int64_t base[3];
                    for (int x = 0; x < 3; ++x) {
                        base[x] = c[x] - 1;
                        const double t = std::min(std::max(at3[x] - double(base[x]), 0.0), 1.0);
                        const double t2 = t * t, t3 = t2 * t;
                        // The weights of the four samples base - 1 to base + 2, and below them
                        // their derivatives in t. At t = 0 only the second sample counts and at t
                        // = 1 only the third; at t = 0.5 they are -1/16, 9/16, 9/16, -1/16.
                        w[x][0] = (-t3 + 2 * t2 - t) / 2;
                        w[x][1] = (3 * t3 - 5 * t2 + 2) / 2;
                        w[x][2] = (-3 * t3 + 4 * t2 + t) / 2;
                        w[x][3] = (t3 - t2) / 2;
                        dw[x][0] = (-3 * t2 + 4 * t - 1) / 2;
                        dw[x][1] = (9 * t2 - 10 * t) / 2;
                        dw[x][2] = (-9 * t2 + 8 * t + 1) / 2;
                        dw[x][3] = (3 * t2 - 2 * t) / 2;
                    }
                    double f = 0, g[3] = {0, 0, 0};
                    for (int z = 0; z < 4; ++z) {
                        for (int y = 0; y < 4; ++y) {
                            for (int x = 0; x < 4; ++x) {
                                // Past the border the nearest sample is repeated, so all 64 reads
                                // stay in the volume.
                                const int64_t i = std::min(std::max(base[0] - 1 + x, int64_t(0)),
                                                           size_x - 1),
                                              j = std::min(std::max(base[1] - 1 + y, int64_t(0)),
                                                           size_y - 1),
                                              k = std::min(std::max(base[2] - 1 + z, int64_t(0)),
                                                           size_z - 1);
                                // Taking the level off first makes the surface the zero of f.
                                const double sv = value(i, j, k) - level;
                                f += sv * w[0][x] * w[1][y] * w[2][z];
                                g[0] += sv * dw[0][x] * w[1][y] * w[2][z];
                                g[1] += sv * w[0][x] * dw[1][y] * w[2][z];
                                g[2] += sv * w[0][x] * w[1][y] * dw[2][z];
                            }
                        }
                    }
                    const double gg = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
                    // No step can be taken without a slope; written as a negation, the test also
                    // stops on a NaN.
                    if (!(gg > 0) || !std::isfinite(f)) break;
                    for (int x = 0; x < 3; ++x) {
                        // The step goes along the gradient to where the linearised f is zero: f =
                        // 0.5 with g = (2, 0, 0) moves x by -0.25. Clamping each step keeps the
                        // point in its cell, where the weights hold.
                        at3[x] = std::min(std::max(at3[x] - f * g[x] / gg, double(c[x] - 1)),
                                          double(c[x]));
                    }
                }
                for (int x = 0; x < 3; ++x) {
                    const double at = at3[x];
                    const size_t i = 3 * size_t(v) + size_t(x);
                    out.start.positions[i] = float(at);
                    // The box never leaves the cell: at 2.9 with freedom 0.25 about corner 2.5, it
                    // runs from 2.65 to 3.0, not 3.15.
                    out.start.low[i] = std::max(float(at - freedom), corner[x] - 0.5f);
                    out.start.high[i] = std::min(float(at + freedom), corner[x] + 0.5f);
                }
            }
        },
        threads);
    return out;
}
