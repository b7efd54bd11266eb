// Raw scans: samples without a header, laid out as the user says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "scan/scan.h"

struct raw_layout {
    int64_t dims[3] = {0, 0, 0};  // samples along x (fastest), y and z
    sample_type type = sample_type::u8;
    bool big_endian = false;
    double spacing[3] = {1, 1, 1};  // millimetres between voxel centres
    int64_t skip = 0;               // bytes before the first sample
};

// The name of a raw sample type as --type says it ("uint8", "uint16", "int16",
// "float32"); false for any other.
bool raw_type_of(const std::string &name, sample_type *type);

// Reads `path`, whose size must be exactly `skip` plus the samples'.
// `progress` gets one line before the samples are read.  Throws scan_error.
scan_image read_raw_scan(const std::string &path, const raw_layout &layout,
                         const std::function<void(const std::string &)> &progress);
