#include "surface/cube_cells.h"

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "util/check.h"
#include "util/dvec3.h"

namespace {

using half_point = std::array<int, 3>;  // doubled coordinates: 0, 1 or 2 per axis

half_point corner_point(int c) { return {2 * (c & 1), 2 * (c >> 1 & 1), 2 * (c >> 2 & 1)}; }

half_point midpoint(const half_point &a, const half_point &b) {
    return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
}

dvec3 to_vector(const half_point &p) { return {double(p[0]), double(p[1]), double(p[2])}; }

struct segment {
    half_point from, to;
};

// The segments of one face (the corners whose bit `axis` is `side`): they cut
// the corners above from the others, each corner above on its own on an
// ambiguous face, and run so that, seen along the face's outward normal, the
// corners above lie on their right (cross(normal, to - from) points away).
void face_segments(int code, int axis, int side, std::vector<segment> *out) {
    const int b = (axis + 1) % 3, c = (axis + 2) % 3;
    // The face's corners in order around it.
    int corner[4];
    const int around[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) corner[i] = side << axis | around[i][0] << b | around[i][1] << c;
    bool above[4];
    for (int i = 0; i < 4; ++i) above[i] = code >> corner[i] & 1;
    // The point on the edge from corner i to corner i + 1, where the two differ.
    auto point = [&](int i) {
        return midpoint(corner_point(corner[i]), corner_point(corner[(i + 1) % 4]));
    };
    std::vector<int> crossed;
    for (int i = 0; i < 4; ++i) {
        if (above[i] != above[(i + 1) % 4]) crossed.push_back(i);
    }
    dvec3 normal = {0, 0, 0};
    normal[axis] = side ? 1 : -1;
    auto add = [&](const half_point &p, const half_point &q, const dvec3 &above_at) {
        const dvec3 from = to_vector(p), to = to_vector(q);
        const dvec3 mid = (from + to) * 0.5;
        const bool keep = dot(cross(normal, to - from), above_at - mid) < 0;
        out->push_back(keep ? segment{p, q} : segment{q, p});
    };
    if (crossed.size() == 2) {
        dvec3 centre = {0, 0, 0};
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            if (!above[i]) continue;
            centre = centre + to_vector(corner_point(corner[i]));
            ++n;
        }
        add(point(crossed[0]), point(crossed[1]), centre * (1.0 / n));
    } else if (crossed.size() == 4) {
        // Two corners above on a diagonal: each is cut off by the points on its two edges.
        for (int i = 0; i < 4; ++i) {
            if (above[i]) add(point((i + 3) % 4), point(i), to_vector(corner_point(corner[i])));
        }
    }
}

int key(const half_point &p) { return p[0] * 9 + p[1] * 3 + p[2]; }

// True when the triangle lies in a face of the cell, where the neighbour's
// surface could lie too, or turns any of its corners' edges the wrong way:
// its normal must point from each point's end above towards its end below.
bool bad_triangle(int code, const half_point &a, const half_point &b, const half_point &c) {
    for (int axis = 0; axis < 3; ++axis) {
        if (a[axis] == b[axis] && b[axis] == c[axis] && a[axis] != 1) return true;
    }
    const dvec3 n = cross(to_vector(b) - to_vector(a), to_vector(c) - to_vector(a));
    for (const half_point *p : {&a, &b, &c}) {
        half_point lo = *p, hi = *p;
        for (int axis = 0; axis < 3; ++axis) {
            if ((*p)[axis] == 1) lo[axis] = 0, hi[axis] = 2;
        }
        const bool hi_above = code >> (hi[0] / 2 | hi[1] / 2 << 1 | hi[2] / 2 << 2) & 1;
        const dvec3 towards_below =
            hi_above ? to_vector(lo) - to_vector(hi) : to_vector(hi) - to_vector(lo);
        if (dot(n, towards_below) < 0) return true;
    }
    return false;
}

// The first point of a loop from which its fan has no bad triangle.
size_t fan_start(int code, const std::vector<half_point> &loop) {
    const size_t n = loop.size();
    for (size_t s = 0; s < n; ++s) {
        bool good = true;
        for (size_t i = 1; good && i + 1 < n; ++i)
            good = !bad_triangle(code, loop[s], loop[(s + i) % n], loop[(s + i + 1) % n]);
        if (good) return s;
    }
    VOXSURF_CHECK(!"a loop with a good fan");
    return 0;
}

oriented_cell build(int code) {
    std::vector<segment> segments;
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) face_segments(code, axis, side, &segments);
    }
    // Every point starts one segment and ends another.
    std::map<int, half_point> at;
    std::map<int, int> next, ends;
    for (const segment &s : segments) {
        VOXSURF_CHECK(next.count(key(s.from)) == 0);
        at[key(s.from)] = s.from;
        next[key(s.from)] = key(s.to);
        ++ends[key(s.to)];
    }
    for (const auto &e : ends) VOXSURF_CHECK(e.second == 1 && next.count(e.first) == 1);

    oriented_cell m{};
    auto index_of = [&](const half_point &p) {
        for (int q = 0; q < m.points; ++q) {
            if (m.half[q][0] == p[0] && m.half[q][1] == p[1] && m.half[q][2] == p[2]) return q;
        }
        VOXSURF_CHECK(m.points < 12);
        for (int a = 0; a < 3; ++a) m.half[m.points][a] = static_cast<unsigned char>(p[a]);
        return m.points++;
    };
    // The loops, each from its least point in key order, cut into fans.
    std::set<int> visited;
    for (const auto &first : at) {
        if (visited.count(first.first)) continue;
        std::vector<half_point> loop;
        int k = first.first;
        for (; !visited.count(k); k = next.at(k)) {
            visited.insert(k);
            loop.push_back(at.at(k));
        }
        VOXSURF_CHECK(k == first.first && loop.size() >= 3);
        const size_t start = fan_start(code, loop);
        for (size_t i = 1; i + 1 < loop.size(); ++i) {
            VOXSURF_CHECK(m.count < 12);
            m.corner[m.count][0] = static_cast<unsigned char>(index_of(loop[start]));
            m.corner[m.count][1] =
                static_cast<unsigned char>(index_of(loop[(start + i) % loop.size()]));
            m.corner[m.count][2] =
                static_cast<unsigned char>(index_of(loop[(start + i + 1) % loop.size()]));
            ++m.count;
        }
    }
    complete_oriented_cell(&m);
    return m;
}

struct tables {
    oriented_cell cells[256];
    int triangles[256];
    tables() {
        for (int code = 0; code < 256; ++code) {
            cells[code] = build(code);
            triangles[code] = cells[code].count;
        }
    }
};

const tables &cube_tables() {
    static const tables t;
    return t;
}

}  // namespace

const oriented_cell *cube_cells() { return cube_tables().cells; }

const int *cube_cell_triangles() { return cube_tables().triangles; }
