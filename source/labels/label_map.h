// A label map: each voxel the number of the structure it belongs to, 0 for
// none.  The labels met are numbered densely, so that the surfaces and their
// smoothing work on small numbers whatever the file stores (negative values,
// or values up to 2^32).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/scan.h"

// Why a label map cannot be taken: one line.
struct label_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most distinct non-zero labels a map may hold.
constexpr size_t kMostLabels = 65535;

struct label_map {
    int dims[3] = {0, 0, 0};
    // Per voxel (x fastest): 0, or 1 + the index of its label in `values`.
    std::vector<uint32_t> ids;
    std::vector<int64_t> values;   // the labels met, ascending, none 0
    std::vector<uint64_t> voxels;  // how many voxels hold each of them
};

// The labels of `image`, whose samples must be integers of at most 32 bits,
// or floats that are all whole numbers (after its slope and intercept), with
// at most kMostLabels distinct non-zero values, on a grid whose corners the
// surfaces can number; `name` names it in the failures.  Uses up to
// `threads` threads.  Throws label_error.
label_map labels_of_image(const scan_image &image, const std::string &name, int threads);

// The labels of dims[0] x dims[1] x dims[2] bytes; `name` names them in the
// failures.  Throws label_error.
label_map labels_of_bytes(const unsigned char *bytes, const int dims[3], const std::string &name,
                          int threads);

// Keeps only the labels whose values `keep` says yes to; the others become 0.
void keep_labels(label_map *map, const std::vector<bool> &keep);
