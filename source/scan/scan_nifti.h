// NIfTI-1 and NIfTI-2 scans (.nii, .nii.gz, .hdr/.img), read with nifti_clib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "scan/scan.h"

// True when `head` (the first bytes of a file, or of its gzip content, n of
// them) is a NIfTI-1 or NIfTI-2 header: its magic, or its header size in
// either byte order.
bool nifti_signature(const unsigned char *head, std::size_t n);

// Reads volume `volume` (counting from 0) of a 4-D or higher file; 1-D and 2-D
// images read as one row or slice.  The geometry comes from the sform when its
// code is set, else from the qform, else only the pixel sizes are known.
// `progress` gets one line before the voxels are read.  Only the planes of z
// [plane_begin, plane_end) are held (-1: to the last; scan_image::first_plane):
// of a plain file only they are read, of a compressed one the stream is read
// up to their end.  Throws scan_error.
scan_image read_nifti_scan(const std::string &path, int64_t volume,
                           const std::function<void(const std::string &)> &progress,
                           int64_t plane_begin = 0, int64_t plane_end = -1);

// The header nifti_clib finds for `path`, which may leave out the extension
// (".nii", ".nii.gz", ".hdr"); empty when there is none.
std::string find_nifti_header(const std::string &path);

// The files a NIfTI input consists of: itself and, for a pair, the other half.
std::vector<std::string> nifti_files(const std::string &path);
