#include "surface/label_smoothing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "surface/mesh_measures.h"
#include "util/check.h"
#include "util/fresh_vector.h"
#include "util/parallel.h"
#include "util/phase_times.h"

namespace {

// Steps of the windowed sinc and its pass band; steps of the descent, its
// step size and momentum; on the umbrella operator whose quad diagonals weigh
// a quarter of a quad edge.  Chosen on label maps of balls, shells and tori
// against their true boundaries, for the fewest steps that reach 0.04 voxel
// on balls and shells.
constexpr int kSincSteps = 20;
constexpr double kPassBand = 0.1;
constexpr int kSteps = 30;
constexpr float kStep = 0.25f;
constexpr float kMomentum = 0.9f;
constexpr float kDiagonalWeight = 0.25f;
// Rounds of the volume correction, and sweeps of its solve per round.
constexpr int kVolumeRounds = 2;
constexpr int kVolumeSweeps = 200;
// Rounds that halve the way back to the corners of a face's points before
// they are put on them.
constexpr int kHoldRounds = 8;

using vec = std::array<float, 3>;

vec operator-(const vec &a, const vec &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
vec cross(const vec &a, const vec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const vec &a, const vec &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The labels of the eight voxels about a point, ascending, each once.
struct point_labels {
    uint8_t count = 0;
    std::array<uint32_t, 8> label{};
    bool within(const point_labels &o) const {
        return std::includes(o.label.begin(), o.label.begin() + o.count, label.begin(),
                             label.begin() + count);
    }
};

// Compressed rows: row i's entries are [first[i], first[i + 1]).
template <class T>
struct rows {
    std::vector<size_t> first;
    std::vector<T> entry;
};

struct neighbour {
    uint32_t point;
    float weight;
};

// What the steps need of the surfaces, made once.
struct smoothing_frame {
    size_t n = 0;
    // Each label's triangles on the corners' first points: a copy where a
    // label's sheets touch moves with the point it copies.
    std::vector<std::vector<uint32_t>> triangles;
    std::vector<vec> corner;  // each point's voxel corner
    // Where each point starts, and the box it stays in.
    std::vector<vec> start, box_low, box_high;
    std::vector<uint8_t> sheets;  // how many labels meet at each point
    // For points between two labels: their slots, 0 the background.
    std::vector<uint32_t> low, high;
    rows<neighbour> around;  // the points each one is averaged with
    // 1 / the sum of those weights; 0 for points that stay.
    std::vector<float> inverse_weight;
    // Every label's quads (two triangles each, in `triangles`), and for each
    // point between two labels the quads of the higher label about it.
    std::vector<const uint32_t *> quads;
    rows<uint32_t> quads_of_high;
};

size_t slot_of(const label_surfaces &s, uint32_t label) {
    if (label == 0) return 0;
    return static_cast<size_t>(std::lower_bound(s.labels.begin(), s.labels.end(), label) -
                               s.labels.begin()) +
           1;
}

smoothing_frame make_frame(const label_surfaces &s, const uint32_t *labels, const int dims[3],
                           int threads) {
    smoothing_frame f;
    f.n = s.point_count();
    const size_t n = f.n;
    f.triangles.resize(s.triangles.size());
    auto copy_label = [&](size_t l, int label_threads) {
        const auto &from = s.triangles[l];
        std::vector<uint32_t> &to = f.triangles[l];
        to.resize(from.size());
        for_slabs(
            static_cast<int64_t>(from.size()),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t x = lo; x < hi; ++x) {
                    const uint32_t v = from[size_t(x)];
                    to[size_t(x)] = s.same_as.empty() ? v : s.same_as[v];
                }
            },
            label_threads);
    };
    // Many labels side by side; a few, each on every thread.
    if (s.triangles.size() >= size_t(4 * threads)) {
        for_slabs(
            static_cast<int64_t>(s.triangles.size()),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t l = lo; l < hi; ++l) copy_label(size_t(l), 1);
            },
            threads);
    } else {
        for (size_t l = 0; l < s.triangles.size(); ++l) copy_label(l, threads);
    }
    const int64_t nx = dims[0], ny = dims[1], nz = dims[2];
    auto at = [&](int64_t i, int64_t j, int64_t k) -> uint32_t {
        if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return 0;
        return labels[(k * ny + j) * nx + i];
    };
    f.corner.resize(n);
    f.sheets.resize(n);
    f.low.assign(n, 0);
    f.high.assign(n, 0);
    std::vector<point_labels> met(n);
    for_slabs(
        static_cast<int64_t>(n),
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t v = first; v < last; ++v) {
                const float *p = &s.positions[size_t(v) * 3];
                f.corner[size_t(v)] = {p[0], p[1], p[2]};
                const int64_t i = std::lround(p[0] + 0.5f), j = std::lround(p[1] + 0.5f),
                              k = std::lround(p[2] + 0.5f);
                point_labels &m = met[size_t(v)];
                for (int d = 0; d < 8; ++d)
                    m.label[size_t(d)] =
                        at(i - 1 + (d & 1), j - 1 + ((d >> 1) & 1), k - 1 + ((d >> 2) & 1));
                std::sort(m.label.begin(), m.label.end());
                m.count = static_cast<uint8_t>(std::unique(m.label.begin(), m.label.end()) -
                                               m.label.begin());
                f.sheets[size_t(v)] = m.count;
                if (m.count == 2) {
                    f.low[size_t(v)] = static_cast<uint32_t>(slot_of(s, m.label[0]));
                    f.high[size_t(v)] = static_cast<uint32_t>(slot_of(s, m.label[1]));
                }
            }
        },
        threads);
    // Every label's quads, each its two triangles in `triangles`.
    std::vector<uint32_t> quad_label;
    for (size_t l = 0; l < s.labels.size(); ++l) {
        const auto &t = f.triangles[l];
        for (size_t x = 0; x + 6 <= t.size(); x += 6) {
            f.quads.push_back(&t[x]);
            quad_label.push_back(uint32_t(l + 1));
        }
    }
    VOXSURF_CHECK(f.quads.size() < (size_t(1) << 32));
    auto corners = [](const uint32_t *q) {
        return std::array<uint32_t, 4>{q[0], q[1], q[2], q[5]};
    };
    // The threads split the quads and count into, then fill, every point's
    // row; a row's order is then made its own by sorting it, so the result
    // does not depend on which thread came first.
    std::unique_ptr<std::atomic<uint32_t>[]> tally(new std::atomic<uint32_t>[n]);
    auto each_quad = [&](auto &&visit) {
        for_slabs(
            static_cast<int64_t>(f.quads.size()),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t q = lo; q < hi; ++q) visit(size_t(q), corners(f.quads[size_t(q)]));
            },
            threads);
    };
    auto clear_tally = [&] {
        for_slabs(
            static_cast<int64_t>(n),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t v = lo; v < hi; ++v) tally[v].store(0, std::memory_order_relaxed);
            },
            threads);
    };
    // Each row's first entry from the counts in `tally`, which then become
    // each row's next place to fill.
    auto rows_of_tally = [&](std::vector<size_t> &first) {
        first.assign(n + 1, 0);
        for (size_t v = 0; v < n; ++v) {
            const uint32_t c = tally[v].load(std::memory_order_relaxed);
            first[v + 1] = first[v] + c;
            tally[v].store(uint32_t(first[v]), std::memory_order_relaxed);
        }
    };
    // Each quad's edges and diagonals at their points; a face two labels
    // share is met twice, and its entries kept once.
    clear_tally();
    each_quad([&](size_t, const std::array<uint32_t, 4> &quad) {
        for (const uint32_t v : quad) tally[v].fetch_add(2, std::memory_order_relaxed);
    });
    rows_of_tally(f.around.first);
    VOXSURF_CHECK(f.around.first[n] < (size_t(1) << 32));
    fresh_vector<uint64_t> entry(f.around.first[n]);
    each_quad([&](size_t, const std::array<uint32_t, 4> &quad) {
        for (int c = 0; c < 4; ++c) {
            const uint32_t v = quad[size_t(c)];
            const uint32_t to = tally[v].fetch_add(2, std::memory_order_relaxed);
            // The corner after it, and the one across (the low bit marks a
            // diagonal).  A label's surface is closed, so each of its edges
            // from v is the edge to the corner after v in one quad.
            entry[to] = uint64_t(quad[size_t((c + 1) % 4)]) << 1;
            entry[to + 1] = (uint64_t(quad[size_t((c + 2) % 4)]) << 1) | 1;
        }
    });
    std::vector<size_t> kept(n + 1, 0);
    f.inverse_weight.assign(n, 0.0f);
    std::vector<std::vector<neighbour>> slab_rows(
        static_cast<size_t>(slab_count(int64_t(n), threads)));
    for_slabs(
        static_cast<int64_t>(n),
        [&](int64_t first, int64_t last, int64_t slab) {
            std::vector<neighbour> &out = slab_rows[size_t(slab)];
            for (int64_t iv = first; iv < last; ++iv) {
                const size_t v = size_t(iv);
                auto b = entry.begin() + std::ptrdiff_t(f.around.first[v]);
                auto e = entry.begin() + std::ptrdiff_t(f.around.first[v + 1]);
                std::sort(b, e);
                e = std::unique(b, e);
                const size_t before = out.size();
                float total = 0;
                // Points where four or more labels meet stay; the others are
                // averaged with the points that lie on all their boundaries.
                if (met[v].count <= 3) {
                    for (auto it = b; it != e; ++it) {
                        const uint32_t w = static_cast<uint32_t>(*it >> 1);
                        if (!met[v].within(met[w])) continue;
                        const float weight = (*it & 1) ? kDiagonalWeight : 1.0f;
                        out.push_back({w, weight});
                        total += weight;
                    }
                }
                // A point on fewer than two of them ends its line, and stays.
                size_t edges = 0;
                for (size_t x = before; x < out.size(); ++x) edges += out[x].weight == 1.0f;
                if (edges < 2) {
                    out.resize(before);
                    total = 0;
                }
                kept[v] = out.size() - before;
                f.inverse_weight[v] = total > 0 ? 1.0f / total : 0.0f;
            }
        },
        threads);
    entry = {};
    f.around.first.assign(n + 1, 0);
    for (size_t v = 0; v < n; ++v) f.around.first[v + 1] = f.around.first[v] + kept[v];
    f.around.entry.resize(f.around.first[n]);
    std::vector<size_t> row_at(slab_rows.size() + 1, 0);
    for (size_t r = 0; r < slab_rows.size(); ++r) row_at[r + 1] = row_at[r] + slab_rows[r].size();
    for_slabs(
        static_cast<int64_t>(slab_rows.size()),
        [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t r = lo; r < hi; ++r)
                std::copy(slab_rows[size_t(r)].begin(), slab_rows[size_t(r)].end(),
                          f.around.entry.begin() + std::ptrdiff_t(row_at[size_t(r)]));
        },
        threads);
    // The higher label's quads at each point between two labels: they give
    // its normal, out of that label, summed in the quads' order.
    auto is_high = [&](uint32_t v, size_t q) {
        return f.sheets[v] == 2 && f.high[v] == quad_label[q];
    };
    clear_tally();
    each_quad([&](size_t q, const std::array<uint32_t, 4> &quad) {
        for (const uint32_t v : quad) {
            if (is_high(v, q)) tally[v].fetch_add(1, std::memory_order_relaxed);
        }
    });
    rows_of_tally(f.quads_of_high.first);
    f.quads_of_high.entry.resize(f.quads_of_high.first[n]);
    each_quad([&](size_t q, const std::array<uint32_t, 4> &quad) {
        for (const uint32_t v : quad) {
            if (is_high(v, q))
                f.quads_of_high.entry[tally[v].fetch_add(1, std::memory_order_relaxed)] =
                    uint32_t(q);
        }
    });
    for_slabs(
        static_cast<int64_t>(n),
        [&](int64_t lo, int64_t hi, int64_t) {
            auto &e = f.quads_of_high.entry;
            for (int64_t v = lo; v < hi; ++v)
                std::sort(e.begin() + std::ptrdiff_t(f.quads_of_high.first[size_t(v)]),
                          e.begin() + std::ptrdiff_t(f.quads_of_high.first[size_t(v) + 1]));
        },
        threads);
    return f;
}

// The weighted mean of src about v, less src[v]; zero for a point that stays.
inline __attribute__((always_inline)) vec umbrella_at(const smoothing_frame &f,
                                                      const std::vector<vec> &src, size_t v) {
    vec sum{0, 0, 0};
    for (size_t x = f.around.first[v]; x < f.around.first[v + 1]; ++x) {
        const neighbour &nb = f.around.entry[x];
        for (int a = 0; a < 3; ++a) sum[a] += nb.weight * src[nb.point][a];
    }
    const float s = f.inverse_weight[v];
    return s > 0 ? vec{sum[0] * s - src[v][0], sum[1] * s - src[v][1], sum[2] * s - src[v][2]}
                 : vec{0, 0, 0};
}

// Each quad's normal: its diagonals' cross product, twice its area along it.
void quad_normals(const smoothing_frame &f, const std::vector<vec> &p, std::vector<vec> &out,
                  int threads) {
    out.resize(f.quads.size());
    for_slabs(
        static_cast<int64_t>(f.quads.size()),
        [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t q = lo; q < hi; ++q) {
                const uint32_t *c = f.quads[size_t(q)];
                out[size_t(q)] = cross(p[c[2]] - p[c[0]], p[c[5]] - p[c[1]]);
            }
        },
        threads);
}

// The normal at v out of its higher label: the sum of its quads' (twice
// their areas); zero where v is not between two labels.
vec normal_at(const smoothing_frame &f, const std::vector<vec> &quad_normal, size_t v) {
    vec sum{0, 0, 0};
    for (size_t x = f.quads_of_high.first[v]; x < f.quads_of_high.first[v + 1]; ++x) {
        const vec &c = quad_normal[f.quads_of_high.entry[x]];
        for (int a = 0; a < 3; ++a) sum[a] += c[a];
    }
    return sum;
}

vec unit(const vec &v) {
    const float l = std::sqrt(dot(v, v));
    if (!(l > 0)) return {0, 0, 0};
    return {v[0] / l, v[1] / l, v[2] / l};
}

// x as coordinate a of point v may take it.
float kept_in(const smoothing_frame &f, size_t v, int a, float x) {
    return std::min(std::max(x, f.box_low[v][a]), f.box_high[v][a]);
}

// The windowed-sinc low-pass filter (Taubin, Zhang and Golub, "Optimal
// surface smoothing as filter design", ECCV 1996): Chebyshev polynomials of
// the umbrella operator, weighted by a Hamming window, with unit gain at zero
// frequency so that nothing is scaled.  It takes the staircase away in few
// steps; the descent after it puts the curved parts right.
void windowed_sinc(const smoothing_frame &f, std::vector<vec> &p, int threads) {
    const size_t n = f.n;
    const double pi = 3.14159265358979323846;
    const double theta = std::acos(1 - kPassBand / 2);
    std::array<float, kSincSteps + 1> w{};
    double total = 0, raw[kSincSteps + 1];
    for (int i = 0; i <= kSincSteps; ++i) {
        const double c = i == 0 ? theta / pi : 2 * std::sin(i * theta) / (i * pi);
        raw[i] = c * (0.54 + 0.46 * std::cos(i * pi / (kSincSteps + 1)));
        total += raw[i];
    }
    for (int i = 0; i <= kSincSteps; ++i) w[size_t(i)] = float(raw[i] / total);
    // One pass a term: a point's next term reads its neighbours' last one
    // and only its own before that, so it is written in place of that.
    std::vector<vec> older = p, old(n), sum(n);
    for_slabs(
        static_cast<int64_t>(n),
        [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t iv = lo; iv < hi; ++iv) {
                const size_t v = size_t(iv);
                const vec delta = umbrella_at(f, older, v);
                for (int a = 0; a < 3; ++a) {
                    old[v][a] = older[v][a] + 0.5f * delta[a];
                    sum[v][a] = w[0] * older[v][a] + w[1] * old[v][a];
                }
            }
        },
        threads);
    for (int i = 2; i <= kSincSteps; ++i) {
        for_slabs(
            static_cast<int64_t>(n),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t iv = lo; iv < hi; ++iv) {
                    const size_t v = size_t(iv);
                    const vec delta = umbrella_at(f, old, v);
                    for (int a = 0; a < 3; ++a) {
                        // older becomes the next term: 2 x_i + delta x_i - x_(i-1).
                        older[v][a] = 2 * old[v][a] + delta[a] - older[v][a];
                        sum[v][a] += w[size_t(i)] * older[v][a];
                    }
                }
            },
            threads);
        std::swap(older, old);
    }
    for (size_t v = 0; v < n; ++v) {
        for (int a = 0; a < 3; ++a) p[v][a] = kept_in(f, v, a, sum[v][a]);
    }
}

void descend(const smoothing_frame &f, std::vector<vec> &p, int threads) {
    const size_t n = f.n;
    std::vector<vec> ahead = p, before = p, first(n), normal(n);
    std::vector<float> curvature(n);
    // The normals the steps go across, once: the windowed sinc has set the
    // surface's directions, and the steps move it less than they would turn
    // (on balls, shells and tori the distances to the true boundaries are
    // within 0.0002 voxel of those with normals made anew each step).
    std::vector<vec> quad_normal;
    quad_normals(f, p, quad_normal, threads);
    for_slabs(
        static_cast<int64_t>(n),
        [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t v = lo; v < hi; ++v) {
                normal[size_t(v)] = f.sheets[size_t(v)] == 2
                                        ? unit(normal_at(f, quad_normal, size_t(v)))
                                        : vec{0, 0, 0};
            }
        },
        threads);
    // Two passes a step: the umbrella and the curvature along the normal; then
    // the umbrellas of both, and the move, which reads only its own point's
    // place.
    for (int step = 0; step < kSteps; ++step) {
        for_slabs(
            static_cast<int64_t>(n),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t iv = lo; iv < hi; ++iv) {
                    const size_t v = size_t(iv);
                    first[v] = umbrella_at(f, ahead, v);
                    curvature[v] = dot(first[v], normal[v]);
                }
            },
            threads);
        for_slabs(
            static_cast<int64_t>(n),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t iv = lo; iv < hi; ++iv) {
                    const size_t v = size_t(iv);
                    vec d = umbrella_at(f, first, v);
                    if (f.sheets[v] == 2 && f.inverse_weight[v] > 0) {
                        // Across the surface, the umbrella of the curvature.
                        float sum = 0;
                        for (size_t x = f.around.first[v]; x < f.around.first[v + 1]; ++x) {
                            const neighbour &nb = f.around.entry[x];
                            sum += nb.weight * curvature[nb.point];
                        }
                        const float across =
                            sum * f.inverse_weight[v] - curvature[v] - dot(d, normal[v]);
                        for (int a = 0; a < 3; ++a) d[a] += across * normal[v][a];
                    }
                    for (int a = 0; a < 3; ++a) {
                        const float moved = kept_in(f, v, a, ahead[v][a] - kStep * d[a]);
                        ahead[v][a] = moved + kMomentum * (moved - before[v][a]);
                        before[v][a] = moved;
                    }
                }
            },
            threads);
    }
    p = before;
}

// The volume each label's triangles enclose, in slot order from 1.
std::vector<double> enclosed_volumes(const label_surfaces &s, const smoothing_frame &f,
                                     const std::vector<vec> &p, int threads) {
    std::vector<double> volume(s.labels.size() + 1, 0.0);
    for_slabs(
        static_cast<int64_t>(s.labels.size()),
        [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t l = lo; l < hi; ++l) {
                const auto &t = f.triangles[size_t(l)];
                volume[size_t(l) + 1] = enclosed_volume([&](uint32_t v) { return p[v].data(); },
                                                        t.data(), t.size() / 3);
            }
        },
        threads);
    return volume;
}

void correct_volumes(const label_surfaces &s, const smoothing_frame &f, std::vector<vec> &p,
                     int threads) {
    const size_t slots = s.labels.size() + 1;
    const std::vector<double> target = enclosed_volumes(s, f, f.start, threads);
    std::vector<vec> normal(f.n);
    for (int round = 0; round < kVolumeRounds; ++round) {
        const std::vector<double> volume = enclosed_volumes(s, f, p, threads);
        // The area of each contact between two labels, from its points'
        // quarters of their quads.
        struct contact {
            uint32_t low, high;
            double area;
        };
        std::vector<vec> quad_normal;
        quad_normals(f, p, quad_normal, threads);
        for_slabs(
            static_cast<int64_t>(f.n),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t v = lo; v < hi; ++v) {
                    normal[size_t(v)] = f.sheets[size_t(v)] == 2
                                            ? normal_at(f, quad_normal, size_t(v))
                                            : vec{0, 0, 0};
                }
            },
            threads);
        // Summed in the points' order, whatever the threads.
        std::unordered_map<uint64_t, size_t> at;
        std::vector<contact> merged;
        for (size_t v = 0; v < f.n; ++v) {
            if (f.sheets[v] != 2) continue;
            const uint64_t key = uint64_t(f.low[v]) << 32 | f.high[v];
            auto [it, added] = at.emplace(key, merged.size());
            if (added) merged.push_back({f.low[v], f.high[v], 0.0});
            merged[it->second].area += std::sqrt(double(dot(normal[v], normal[v]))) / 8;
        }
        std::sort(merged.begin(), merged.end(), [](const contact &a, const contact &b) {
            return a.low != b.low ? a.low < b.low : a.high < b.high;
        });
        // Gauss-Seidel on sum over contacts of area (offset[k] - offset[m])
        // = the volume label k lacks, the background's offset held at 0.
        rows<std::pair<uint32_t, double>> touching;
        std::vector<size_t> degree(slots + 1, 0);
        for (const contact &c : merged) {
            ++degree[c.low];
            ++degree[c.high];
        }
        touching.first.assign(slots + 1, 0);
        for (size_t k = 0; k < slots; ++k) touching.first[k + 1] = touching.first[k] + degree[k];
        touching.entry.resize(touching.first[slots]);
        std::vector<size_t> fill(touching.first.begin(), touching.first.end() - 1);
        for (const contact &c : merged) {
            touching.entry[fill[c.low]++] = {c.high, c.area};
            touching.entry[fill[c.high]++] = {c.low, c.area};
        }
        std::vector<double> offset(slots, 0.0);
        for (int sweep = 0; sweep < kVolumeSweeps; ++sweep) {
            double largest = 0;
            for (size_t k = 1; k < slots; ++k) {
                double diagonal = 0, rhs = target[k] - volume[k];
                for (size_t x = touching.first[k]; x < touching.first[k + 1]; ++x) {
                    diagonal += touching.entry[x].second;
                    rhs += touching.entry[x].second * offset[touching.entry[x].first];
                }
                if (!(diagonal > 0)) continue;
                const double next = rhs / diagonal;
                largest = std::max(largest, std::fabs(next - offset[k]));
                offset[k] = next;
            }
            if (largest < 1e-7) break;
        }
        for_slabs(
            static_cast<int64_t>(f.n),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t iv = lo; iv < hi; ++iv) {
                    const size_t v = size_t(iv);
                    if (f.sheets[v] != 2) continue;
                    const vec u = unit(normal[v]);
                    const float d = float(offset[f.high[v]] - offset[f.low[v]]);
                    for (int a = 0; a < 3; ++a) p[v][a] = kept_in(f, v, a, p[v][a] + d * u[a]);
                }
            },
            threads);
    }
}

// Takes the points of faces that turned to point into their label back
// towards the voxel corners, where every face points out; the number of
// points taken back.
size_t hold_faces_outward(const label_surfaces &s, const smoothing_frame &f, std::vector<vec> &p,
                          int threads) {
    std::vector<uint8_t> held(f.n, 0);
    for (int round = 0;; ++round) {
        std::vector<std::vector<uint32_t>> turned(s.labels.size());
        for_slabs(
            static_cast<int64_t>(s.labels.size()),
            [&](int64_t lo, int64_t hi, int64_t) {
                for (int64_t l = lo; l < hi; ++l) {
                    const auto &t = f.triangles[size_t(l)];
                    for (size_t x = 0; x + 3 <= t.size(); x += 3) {
                        const vec now = cross(p[t[x + 1]] - p[t[x]], p[t[x + 2]] - p[t[x]]);
                        const vec was = cross(f.corner[t[x + 1]] - f.corner[t[x]],
                                              f.corner[t[x + 2]] - f.corner[t[x]]);
                        if (dot(now, was) > 0) continue;
                        for (int c = 0; c < 3; ++c) turned[size_t(l)].push_back(t[x + size_t(c)]);
                    }
                }
            },
            threads);
        bool any = false;
        for (const auto &list : turned) {
            for (const uint32_t v : list) {
                any = true;
                held[v] = 1;
                for (int a = 0; a < 3; ++a)
                    p[v][a] = round < kHoldRounds       ? (p[v][a] + f.start[v][a]) / 2
                              : round < 2 * kHoldRounds ? f.start[v][a]
                                                        : f.corner[v][a];
            }
        }
        if (!any) break;
    }
    return static_cast<size_t>(std::count(held.begin(), held.end(), 1));
}

}  // namespace

label_smoothing_counts smooth_label_surfaces(label_surfaces &surfaces, const uint32_t *labels,
                                             const int dims[3], int threads,
                                             const smoothing_start *start) {
    VOXSURF_CHECK(threads >= 1);
    VOXSURF_CHECK(surfaces.triangles.size() == surfaces.labels.size());
    label_smoothing_counts counts;
    if (surfaces.point_count() == 0) return counts;
    VOXSURF_CHECK(labels != nullptr);
    smoothing_frame f = make_frame(surfaces, labels, dims, threads);
    phase_done("smoothing: the frame");
    const size_t n = f.n;
    f.start = f.corner;
    f.box_low.resize(n);
    f.box_high.resize(n);
    if (start) {
        VOXSURF_CHECK(start->positions.size() == 3 * n && start->low.size() == 3 * n &&
                      start->high.size() == 3 * n);
    }
    for (size_t v = 0; v < n; ++v) {
        for (int a = 0; a < 3; ++a) {
            if (start) {
                f.start[v][a] = start->positions[3 * v + size_t(a)];
                f.box_low[v][a] = start->low[3 * v + size_t(a)];
                f.box_high[v][a] = start->high[3 * v + size_t(a)];
            } else {
                f.box_low[v][a] = f.corner[v][a] - 0.5f;
                f.box_high[v][a] = f.corner[v][a] + 0.5f;
            }
        }
    }
    std::vector<vec> p = f.start;
    phase_done("smoothing: the start");
    windowed_sinc(f, p, threads);
    phase_done("smoothing: the windowed sinc");
    descend(f, p, threads);
    phase_done("smoothing: the descent");
    correct_volumes(surfaces, f, p, threads);
    phase_done("smoothing: the volumes");
    counts.points_held = hold_faces_outward(surfaces, f, p, threads);
    phase_done("smoothing: faces held outward");
    for (size_t v = 0; v < f.n; ++v) {
        const size_t from = surfaces.same_as.empty() ? v : surfaces.same_as[v];
        for (int a = 0; a < 3; ++a) surfaces.positions[v * 3 + size_t(a)] = p[from][a];
    }
    return counts;
}
