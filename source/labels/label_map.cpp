/*
 * Turns voxel values into a label_map with dense ids. labels_of_image and labels_of_bytes each
 * hand map_of a walk that yields the values of a range of voxels, and map_of runs it twice over
 * slabs. The first pass collects the distinct values, which are merged and sorted; the second
 * looks the voxels up in them and counts. Slabs write to their own sets, counters and voxels, so
 * they need no locks. keep_labels drops labels from a finished map and closes the gaps in its ids.
 */
#include "labels/label_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "surface/label_faces.h"
#include "util/parallel.h"

namespace {

// The map from values: walk(first, last, visit) calls visit(i, label,
// whole) for voxels first <= i < last in order, `whole` false where the
// voxel's value is not a whole number.
template <class Walk>
label_map map_of(const int dims[3], int threads, const std::string &name, Walk walk) {
    label_map m;
    std::copy(dims, dims + 3, m.dims);
    if (!faces_can_number(dims)) {
        throw label_error(name + " has more voxel corners than the 2^31 its surfaces can number");
    }
    const int64_t n = int64_t(dims[0]) * dims[1] * dims[2];
    // The distinct values, slab by slab, then merged.
    const int64_t slabs = slab_count(n, threads);
    std::vector<std::unordered_set<int64_t>> seen(static_cast<size_t>(slabs));
    std::vector<int64_t> not_whole(static_cast<size_t>(slabs), -1);
    for_slabs(
        n,
        [&](int64_t first, int64_t last, int64_t slab) {
            auto &set = seen[size_t(slab)];
            int64_t previous = 0;
            bool stop = false;  // at a value that is not whole, or too many labels
            walk(first, last, [&](int64_t i, int64_t v, bool whole) {
                // The visitor cannot end the walk, so the slab's remaining voxels are passed over.
                if (stop) return;
                if (!whole) {
                    not_whole[size_t(slab)] = i;
                    stop = true;
                    return;
                }
                // A run of equal values costs one insertion; 0 means no label and is left out.
                if (v == 0 || v == previous) return;
                previous = v;
                set.insert(v);
                // A set cut short here is already over the limit, so the merged set would be too
                // and the map is refused below: an incomplete set never reaches values.
                stop = set.size() > kMostLabels;
            });
        },
        threads);
    for (const int64_t at : not_whole) {
        if (at >= 0) {
            throw label_error(name +
                              " is not a label map: its samples are not all whole numbers (voxel " +
                              std::to_string(at) + ")");
        }
    }
    std::unordered_set<int64_t> all;
    for (const auto &set : seen) {
        all.insert(set.begin(), set.end());
        if (all.size() > kMostLabels) break;
    }
    if (all.size() > kMostLabels) {
        throw label_error(name + " holds more than " + std::to_string(kMostLabels) +
                          " distinct labels; at most " + std::to_string(kMostLabels) +
                          " can be made surfaces");
    }
    m.values.assign(all.begin(), all.end());
    // The set's order is unspecified, while lower_bound below needs ascending values.
    std::sort(m.values.begin(), m.values.end());
    m.ids.resize(size_t(n));
    std::vector<std::vector<uint64_t>> counts(static_cast<size_t>(slabs),
                                              std::vector<uint64_t>(m.values.size(), 0));
    for_slabs(
        n,
        [&](int64_t first, int64_t last, int64_t slab) {
            auto &count = counts[size_t(slab)];
            // previous and id start as a matching pair, so leading zeros need no lookup.
            int64_t previous = 0;
            uint32_t id = 0;
            walk(first, last, [&](int64_t i, int64_t v, bool) {
                if (v != previous) {
                    previous = v;
                    // With values {-3, 5, 9}, 5 is at index 1 and gets id 2; id 0 stays free for
                    // no label.
                    id = v == 0 ? 0
                                : uint32_t(std::lower_bound(m.values.begin(), m.values.end(), v) -
                                           m.values.begin()) +
                                      1;
                }
                m.ids[size_t(i)] = id;
                if (id != 0) ++count[id - 1];
            });
        },
        threads);
    m.voxels.assign(m.values.size(), 0);
    for (const auto &count : counts) {
        for (size_t l = 0; l < count.size(); ++l) m.voxels[l] += count[l];
    }
    return m;
}

}  // namespace

label_map labels_of_image(const scan_image &image, const std::string &name, int threads) {
    for (const int64_t d : image.dims) {
        // The upper limit lets the dims narrow to int below.
        if (d < 1 || d > 2147483647) throw label_error(name + " has no voxels to take labels of");
    }
    const int dims[3] = {int(image.dims[0]), int(image.dims[1]), int(image.dims[2])};
    const sample_type t = image.type;
    if (t == sample_type::u64 || t == sample_type::i64) {
        throw label_error(name + " holds " + sample_name(t) +
                          " samples; a label map's are integers of at most 32 bits, or whole "
                          "floats");
    }
    // A slope of 0 means unscaled, as in NIfTI.
    const double slope = image.slope == 0 ? 1 : image.slope, inter = image.inter;
    const bool scaled = slope != 1 || inter != 0;
    const bool floating = t == sample_type::f32 || t == sample_type::f64;
    return map_of(dims, threads, name, [&](int64_t first, int64_t last, auto visit) {
        for_each_sample_in(image, first, last, [&](int64_t i, auto sample) {
            if (!floating && !scaled) {
                visit(i, int64_t(sample), true);
                return;
            }
            const double v = double(sample) * slope + inter;
            // Whole, and within what a 32-bit label can be.
            const bool whole = v == std::floor(v) && std::fabs(v) <= 4294967295.0;
            // NaN and infinities come here as not whole, and so does a stored 3 with slope 0.5,
            // which is 1.5. They pass 0, since casting a value that int64_t cannot hold is
            // undefined.
            visit(i, whole ? int64_t(v) : 0, whole);
        });
    });
}

// Bytes are whole and have at most 255 non-zero values, so the corner count is the one label_error
// left.
label_map labels_of_bytes(const unsigned char *bytes, const int dims[3], const std::string &name,
                          int threads) {
    return map_of(dims, threads, name, [&](int64_t first, int64_t last, auto visit) {
        for (int64_t i = first; i < last; ++i) visit(i, int64_t(bytes[size_t(i)]), true);
    });
}

// keep needs an entry for each of the map's values, in their order. Keeping the first and third of
// {2, 5, 9} makes renumber {0, 1, 0, 2}: id 3 becomes 2, id 2 becomes 0, and the values stay
// ascending.
void keep_labels(label_map *map, const std::vector<bool> &keep) {
    std::vector<uint32_t> renumber(map->values.size() + 1, 0);
    label_map kept;
    std::copy(map->dims, map->dims + 3, kept.dims);
    for (size_t l = 0; l < map->values.size(); ++l) {
        if (!keep[l]) continue;
        kept.values.push_back(map->values[l]);
        kept.voxels.push_back(map->voxels[l]);
        renumber[l + 1] = uint32_t(kept.values.size());
    }
    for (uint32_t &id : map->ids) id = renumber[id];
    kept.ids = std::move(map->ids);
    *map = std::move(kept);
}
