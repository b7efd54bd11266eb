// Zarr arrays (format 2) and OME-Zarr images (NGFF 0.4): chunked volumes in a
// folder.  The metadata is small JSON, read here with nlohmann-json; the
// chunks are decoded by zlib, libzstd and libblosc; only their layout is read
// by hand.  NGFF has no anatomical frame: a voxel lies at index x scale +
// translation along the array's x, y and z, in millimetres.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/scan.h"

// What a Zarr array's .zarray says.
struct zarr_array {
    std::vector<int64_t> shape, chunks;  // slowest first, as stored
    sample_type type = sample_type::u8;
    bool big_endian = false;
    std::string codec;  // "" (none), "zlib", "gzip", "zstd" or "blosc"
    double fill = 0;    // the value of the samples of a chunk not stored
    char separator = '.';
};

// Reads a .zarray's text; `name` names it in the refusal (scan_error).
zarr_array parse_zarr_array(const std::string &json, const std::string &name);

// One scale of an image: its array, and where its voxels lie.
struct zarr_scale {
    std::string path;             // of the array, inside the image's folder
    double scale[3] = {1, 1, 1};  // millimetres between voxels along x, y and z
    double translation[3] = {0, 0, 0};
};

// What an image group's .zattrs says: its scales, finest first as listed,
// and the axes' names, slowest first.
struct zarr_image {
    std::vector<zarr_scale> scales;
    std::vector<std::string> axes;
    int space = 3;                   // the last axes that are x, y (and z)
    std::vector<std::string> notes;  // a unit it left out, say
};

// Reads an image group's .zattrs text (its first multiscale).
zarr_image parse_zarr_image(const std::string &json, const std::string &name);

// Whether the folder `path` holds a Zarr array or an OME-Zarr image.
bool zarr_signature(const std::string &path);

// The files scale `scale` of the image (or bare array) at `path` is read
// from: the metadata, and every chunk stored.  Throws scan_error.
std::vector<std::string> zarr_files(const std::string &path, int scale);

// The shape of each scale of the image (or bare array) at `path`: voxels
// along x, y and z.  Throws scan_error.
std::vector<std::vector<int64_t>> zarr_scale_dims(const std::string &path);

// Reads scale `scale` (0, the first listed, is the full resolution) of the
// image or bare array at `path`; of a time or channel axis, its first point.
// `progress` gets one line before the chunks are read.  With `any_size`, the
// scan may hold more voxels than a volume (check_volume_size): up to 2^31
// along an axis, and as many in all as memory holds.  Only the planes of z
// [plane_begin, plane_end) are held (-1: to the last), read from the
// chunks that hold them (scan_image::first_plane).  Throws scan_error.
scan_image read_zarr_scan(const std::string &path, int scale,
                          const std::function<void(const std::string &)> &progress,
                          bool any_size = false, int64_t plane_begin = 0, int64_t plane_end = -1);
