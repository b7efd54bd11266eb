// Iso-values worth trying on an 8-bit volume, chosen from its histogram:
// Otsu's threshold and a few percentiles of the voxels above the background.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using byte_histogram = std::array<uint64_t, 256>;

byte_histogram histogram_of(const unsigned char *voxels, std::size_t count);

// The byte k that best splits the voxels into "at most k" and "above k" (the
// viewer's inside), by Otsu's between-class variance; 0 for a constant volume.
int otsu_threshold(const byte_histogram &h);

struct iso_suggestion {
    std::string name;  // "Otsu's threshold", "50th percentile", "bone", ...
    int iso = 0;       // a viewer iso-value, 0 to 254
    // A named level's own value in the data's units (the byte's is near it).
    bool has_level = false;
    double level = 0;
};

// Otsu's threshold over all voxels and over those above the background (bytes
// up to `background`: 0 for most scans, CT's air for CT), and the 50th, 75th
// and 90th percentiles of the voxels above it, without repeats, by iso-value.
// None is the background itself: a threshold at or below its top would show
// it.  `background_name` names the background's top in the suggestions' names.
std::vector<iso_suggestion> suggest_isos(const byte_histogram &h, int background = 0,
                                         const std::string &background_name = "0");

// `found` and `named` (named levels, CT's say) together, by iso-value, each
// iso-value once: a named level keeps its place over a found one at its byte.
std::vector<iso_suggestion> with_named_levels(const std::vector<iso_suggestion> &found,
                                              const std::vector<iso_suggestion> &named);
