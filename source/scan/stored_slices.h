// Samples that lie in their files as they are (native DICOM pixel data), read
// where they are needed: a slice at a time by the mapping, which then never
// holds the whole scan's samples, or whole for any other use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct stored_slices {
    // Slice k's samples are the slice_bytes at offsets[k] of paths[k], in
    // little-endian order.
    std::vector<std::string> paths;
    std::vector<int64_t> offsets;
    int64_t slice_bytes = 0;
    // Each sample's stored bits lie above `shift` low bits, and are `stored`
    // long; signed ones have their sign extended.
    int sample_bytes = 2, stored = 16, shift = 0;
    bool is_signed = false;
    bool empty() const { return paths.empty(); }
};

// Reads slices [first, last) into `to`, their stored bits cleaned; returns ""
// or, for the first slice that fails, one line naming its file.
std::string read_stored_slices(const stored_slices &s, int64_t first, int64_t last,
                               unsigned char *to);

// Keeps the stored bits of `count` samples of `bytes` bytes each (PS3.5 8.1.1:
// `shift` = HighBit + 1 - BitsStored bits lie below them), and extends the
// sign of signed ones.
void clean_stored_bits(unsigned char *data, int64_t count, int bytes, int stored, int shift,
                       bool is_signed);
