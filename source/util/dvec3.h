// Three doubles, for the geometry of scans and meshes, which is worked out in
// double precision (v3math.h's floats are the viewer's).
#pragma once

#include <array>
#include <cmath>

using dvec3 = std::array<double, 3>;

// The three values at `p` (a float or double triple), as doubles.
template <class T>
inline dvec3 to_dvec3(const T *p) {
    return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

inline dvec3 operator+(const dvec3 &a, const dvec3 &b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

inline dvec3 operator-(const dvec3 &a, const dvec3 &b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

inline dvec3 operator*(const dvec3 &a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// Right-handed: cross(x axis, y axis) is the z axis.  For a triangle's edges
// from one corner, twice its area along its normal.
inline dvec3 cross(const dvec3 &a, const dvec3 &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double dot(const dvec3 &a, const dvec3 &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double length(const dvec3 &a) { return std::sqrt(dot(a, a)); }
