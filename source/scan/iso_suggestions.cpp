/*
 * Turns a volume's bytes into a 256-bin count and derives candidate iso-values from that count
 * alone, so the voxels are read once. The suggestions run Otsu's split on the full histogram and
 * on a copy with the background bins zeroed, add percentiles of the foreground, drop what falls in
 * the background, and pass through the merge that sorts and removes repeats. No state is kept
 * between calls.
 */
#include "scan/iso_suggestions.h"

#include <algorithm>
#include <vector>

#include "util/parallel.h"

byte_histogram histogram_of(const unsigned char *voxels, std::size_t count) {
    // Counted per slab on every core, then summed.
    std::vector<byte_histogram> slabs(static_cast<size_t>(slab_count(static_cast<int64_t>(count))),
                                      byte_histogram{});
    // Each slab writes only to its own histogram, so the counting needs no lock.
    for_slabs(static_cast<int64_t>(count), [&](int64_t first, int64_t last, int64_t slab) {
        byte_histogram &h = slabs[static_cast<size_t>(slab)];
        for (int64_t i = first; i < last; ++i) ++h[voxels[i]];
    });
    byte_histogram h{};
    for (const byte_histogram &slab : slabs) {
        for (int v = 0; v < 256; ++v) h[v] += slab[v];
    }
    return h;
}

int otsu_threshold(const byte_histogram &h) {
    double total = 0, sum = 0;
    for (int v = 0; v < 256; ++v) {
        total += static_cast<double>(h[v]);
        sum += static_cast<double>(v) * static_cast<double>(h[v]);
    }
    double below = 0, below_sum = 0, best = -1;
    int best_k = 0;
    for (int k = 0; k < 255; ++k) {
        below += static_cast<double>(h[k]);
        below_sum += static_cast<double>(k) * static_cast<double>(h[k]);
        const double above = total - below;
        // An empty side has no mean and would divide by zero. A constant volume skips every k this
        // way and leaves the result at 0.
        if (below == 0 || above == 0) continue;
        const double mean_below = below_sum / below, mean_above = (sum - below_sum) / above;
        const double between =
            below * above * (mean_below - mean_above) * (mean_below - mean_above);
        // Strictly greater keeps the lowest k of a tie: with voxels only at 10 and 200, every k
        // from 10 to 199 splits alike, and 10 is returned.
        if (between > best) {
            best = between;
            best_k = k;
        }
    }
    return best_k;
}

std::vector<iso_suggestion> suggest_isos(const byte_histogram &h, int background,
                                         const std::string &background_name) {
    // At most 254, so that background + 1 is still a valid bin.
    background = std::clamp(background, 0, 254);
    uint64_t foreground = 0;
    for (int v = background + 1; v < 256; ++v) foreground += h[v];
    // Over all voxels Otsu's split is mostly the object's outer surface
    // against the background; over the voxels above it, it splits tissues.
    std::vector<iso_suggestion> out = {{"Otsu's threshold", otsu_threshold(h)}};
    if (foreground > 0) {
        byte_histogram above = h;
        std::fill(above.begin(), above.begin() + background + 1, 0);
        out.push_back({"Otsu's threshold above " + background_name, otsu_threshold(above)});
    }
    for (int percent : {50, 75, 90}) {
        // Rounded up: for 75 percent of 10 voxels, (750 + 99) / 100 gives 8.
        if (foreground == 0) break;
        // The least byte with at least `percent` of the foreground at or below it.
        const uint64_t want = (foreground * static_cast<uint64_t>(percent) + 99) / 100;
        uint64_t seen = 0;
        int v = background + 1;
        for (; v < 255; ++v) {
            seen += h[v];
            if (seen >= want) break;
        }
        // The loop leaves v at 255 when the percentile lies in the last bin; the highest iso-value
        // is 254.
        out.push_back({std::to_string(percent) + "th percentile", std::min(v, 254)});
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const iso_suggestion &s) { return s.iso <= background; }),
              out.end());
    return with_named_levels(out, {});
}

std::vector<iso_suggestion> with_named_levels(const std::vector<iso_suggestion> &found,
                                              const std::vector<iso_suggestion> &named) {
    // Named levels go in first: the stable sort keeps them ahead of found ones with the same iso,
    // and unique keeps the first of each run.
    std::vector<iso_suggestion> out = named;
    out.insert(out.end(), found.begin(), found.end());
    std::stable_sort(out.begin(), out.end(), [](const iso_suggestion &a, const iso_suggestion &b) {
        return a.iso < b.iso;
    });
    out.erase(std::unique(
                  out.begin(), out.end(),
                  [](const iso_suggestion &a, const iso_suggestion &b) { return a.iso == b.iso; }),
              out.end());
    return out;
}
