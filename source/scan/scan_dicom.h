// DICOM scans read with GDCM: one series from a folder (searched
// recursively), a DICOMDIR or a list of files, or one multi-frame file.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "scan/dicom_search.h"  // what the readers find DICOM by
#include "scan/scan.h"

struct dicom_options {
    int series = 0;  // 1-based number from the list of series; 0 takes the largest
    std::function<void(const std::string &)> progress;  // lines for the user; may be empty
};

// Reads one series from `inputs` (folders, a DICOMDIR, files) in slice order
// along the slice normal, with geometry in RAS millimetres and the rescale to
// data units (Hounsfield units for CT).  Throws scan_error naming the file.
// The reader is a module loaded on the first call (dicom_module.cpp).
scan_image read_dicom_scan(const std::vector<std::string> &inputs, const dicom_options &options);

// What the module's entry points, voxsurf_read_dicom_scan and
// voxsurf_read_dicom_segmentation, return.
enum dicom_module_result { kDicomRead = 0, kDicomRefused = 1, kDicomOutOfMemory = 2 };

// An entry point's result for *out = read(): its exceptions passed back as
// values, for they may not cross the module's edge.
template <class Out, class Read>
int dicom_module_call(Out *out, std::string *why, Read read) {
    try {
        *out = read();
        return kDicomRead;
    } catch (const scan_error &e) {
        *why = e.what();
        return kDicomRefused;
    } catch (const std::bad_alloc &) {
        return kDicomOutOfMemory;
    }
}
