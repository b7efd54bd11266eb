// The DICOM reader's first pass: every file's header, read in child
// processes, each image (a file, a frame, a mosaic's tile) as a slice_header.
#pragma once

#include <string>
#include <vector>

#include "scan/dicom_parse.h"

namespace dicom {

// Reads every header in a child process, one record of its images per file;
// a file that the reader dies on is marked unreadable, and a new child goes on
// with the files after it.
std::vector<slice_header> read_headers(const std::vector<std::string> &files);

}  // namespace dicom
