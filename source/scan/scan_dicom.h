// DICOM scans read with GDCM: one series from a folder (searched
// recursively), a DICOMDIR or a list of files, or one multi-frame file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "scan/scan.h"

// True when `head` (the first bytes of a file, n of them) starts like DICOM:
// "DICM" after the 128-byte preamble, or, for files without that header, a
// data element of group 0008 in either byte order with a known VR or a
// plausible implicit length.
bool dicom_signature(const unsigned char *head, std::size_t n);

// True when the folder holds a file with a DICOM signature (searched recursively).
bool folder_has_dicom(const std::string &folder);

// The DICOM files `inputs` name or hold (folders searched recursively, a
// DICOMDIR's folder), without reading them: what a series could be made of.
std::vector<std::string> dicom_files_of(const std::vector<std::string> &inputs);

struct dicom_options {
    int series = 0;  // 1-based number from the list of series; 0 takes the largest
    std::function<void(const std::string &)> progress;  // lines for the user; may be empty
};

// Reads one series from `inputs` (folders, a DICOMDIR, files) in slice order
// along the slice normal, with geometry in RAS millimetres and the rescale to
// data units (Hounsfield units for CT).  Throws scan_error naming the file.
scan_image read_dicom_scan(const std::vector<std::string> &inputs, const dicom_options &options);
