// Three-component float vectors and the six operations the geometry code uses.
// All take and return values; nothing here allocates, branches or keeps state.
#pragma once

#include <cmath>

struct vec3 {
    float x;
    float y;
    float z;
};

inline vec3 v3_create(float x, float y, float z) { return vec3{x, y, z}; }

inline vec3 v3_add(vec3 a, vec3 b) { return vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }

// b is taken from a.
inline vec3 v3_subtract(vec3 a, vec3 b) { return vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

inline vec3 v3_multiply(vec3 a, float s) { return vec3{a.x * s, a.y * s, a.z * s}; }

// Right-handed: v3_crossprod(x axis, y axis) is the z axis.
inline vec3 v3_crossprod(vec3 a, vec3 b) {
    return vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The length is held in double and each component divided by it separately, so
// the result is the correctly rounded quotient.  A zero vector gives three NaNs.
inline vec3 v3_normalize(vec3 a) {
    double l = std::sqrt(static_cast<double>(a.x) * a.x + static_cast<double>(a.y) * a.y +
                         static_cast<double>(a.z) * a.z);
    return vec3{static_cast<float>(a.x / l), static_cast<float>(a.y / l),
                static_cast<float>(a.z / l)};
}
