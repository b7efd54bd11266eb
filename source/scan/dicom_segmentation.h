// DICOM Segmentation objects (SEG) as label maps: each segment's frames
// placed on one grid through their per-frame plane positions, BINARY frames
// unpacked from their bits, FRACTIONAL ones taken at half their maximum or
// above.  Segments may overlap, so they are laid in layers, each a map in
// which no two segments share a voxel; without overlaps there is one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/scan.h"

struct segment_style {
    int64_t number = 0;           // SegmentNumber
    std::string label;            // SegmentLabel
    uint16_t lab[3] = {0, 0, 0};  // RecommendedDisplayCIELabValue, DICOM's scaled CIELab
    bool has_colour = false;
};

struct dicom_segmentation {
    bool is_segmentation = false;  // false: a DICOM file of another kind
    std::vector<segment_style> segments;
    // 16-bit maps of segment numbers (0: none), placed in RAS millimetres.
    std::vector<scan_image> layers;
};

// Reads the file at `path` if it is a Segmentation; throws scan_error naming
// it when its frames cannot be placed or name segments it does not list.
// Read in the DICOM module, loaded on the first call.
dicom_segmentation read_dicom_segmentation(const std::string &path);
