// What a surface measures: the volume it encloses and its area, in double,
// from the positions as they are (placed, and as written).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// Six times the signed volume of the tetrahedron from the origin to triangle
// abc: positive when abc winds counter-clockwise seen from outside.
inline double triangle_volume6(const float *a, const float *b, const float *c) {
    return double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
           double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
           double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
}

// The area of triangle abc.
inline double triangle_area(const float *a, const float *b, const float *c) {
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// The sums over triangles, added one at a time.
struct surface_measures {
    double area = 0;
    double volume6 = 0;  // six times the enclosed volume, by the divergence theorem
    void add(const float *a, const float *b, const float *c) {
        area += triangle_area(a, b, c);
        volume6 += triangle_volume6(a, b, c);
    }
    void add(const surface_measures &o) {
        area += o.area;
        volume6 += o.volume6;
    }
    double volume() const { return volume6 / 6; }
};

// The measures of the triangles at `indices` (three points each); at(v)
// gives point v's x, y, z (three floats).
template <class At>
surface_measures measure_triangles(const At &at, const uint32_t *indices, size_t triangles) {
    surface_measures m;
    for (size_t f = 0; f < triangles; ++f)
        m.add(at(indices[3 * f]), at(indices[3 * f + 1]), at(indices[3 * f + 2]));
    return m;
}

// The volume the triangles at `indices` enclose (wound counter-clockwise seen
// from outside).
template <class At>
double enclosed_volume(const At &at, const uint32_t *indices, size_t triangles) {
    double sum = 0;
    for (size_t f = 0; f < triangles; ++f)
        sum += triangle_volume6(at(indices[3 * f]), at(indices[3 * f + 1]), at(indices[3 * f + 2]));
    return sum / 6;
}
