/*
 * Surrounds a volume with one layer of the lowest sample value, and adjusts meshes extracted from
 * it along axes one sample thick. pad_samples fills the whole output with least_sample's bytes,
 * then copies the input rows over the interior. The thickness step comes after extraction, while
 * positions are still padded indices.
 */
#include "surface/padding.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "util/check.h"

std::vector<unsigned char> least_sample(sample_kind kind) {
    return visit_sample_kind(kind, [](auto sample) {
        // lowest() and not min(), which for floating-point types is the smallest positive normal
        // value.
        sample = std::numeric_limits<decltype(sample)>::lowest();
        std::vector<unsigned char> bytes(sizeof sample);
        std::memcpy(bytes.data(), &sample, sizeof sample);
        return bytes;
    });
}

std::vector<unsigned char> pad_samples(const walk_samples &s, const int dims[3]) {
    for (int a = 0; a < 3; ++a) VOXSURF_CHECK(dims[a] >= 0 && dims[a] <= INT_MAX - 2);
    const size_t size = sample_kind_bytes(s.kind);
    const std::vector<unsigned char> least = least_sample(s.kind);
    const size_t px = size_t(dims[0]) + 2, py = size_t(dims[1]) + 2, pz = size_t(dims[2]) + 2;
    std::vector<unsigned char> out(px * py * pz * size);
    for (size_t i = 0; i < px * py * pz; ++i) std::memcpy(&out[i * size], least.data(), size);
    const unsigned char *from = static_cast<const unsigned char *>(s.data);
    for (int k = 0; k < dims[2]; ++k) {
        for (int j = 0; j < dims[1]; ++j) {
            const unsigned char *row = from + (size_t(k) * dims[1] + j) * dims[0] * size;
            // With dims 4 x 3 x 2 and 2-byte samples, px = 6 and py = 5, so sample (0, 0, 0)
            // starts at byte ((1 * 5 + 1) * 6 + 1) * 2 = 74.
            std::copy(row, row + dims[0] * size, &out[(((k + 1) * py + (j + 1)) * px + 1) * size]);
        }
    }
    return out;
}

void give_thin_axes_their_thickness(surface_mesh *mesh, const int dims[3]) {
    for (int a = 0; a < 3; ++a) {
        if (dims[a] != 1) continue;
        // The sample lies at index 1; the padding at 0 and 2.
        for (size_t v = 0; v < mesh->vertex_count(); ++v) {
            float &x = mesh->positions[3 * v + size_t(a)];
            // Strict bounds leave vertices at exactly 0, 1 or 2 alone: 0.999 becomes 0.5, 1.001
            // becomes 1.5.
            if (x > 0 && x < 1) x = 0.5f;
            if (x > 1 && x < 2) x = 1.5f;
        }
    }
}
