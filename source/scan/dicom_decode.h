// The DICOM reader's decode: the chosen stack's pixel data, decoded by GDCM in
// child processes straight into memory shared with them, only the stored bits
// kept, and one rescale for the volume.
#pragma once

#include <functional>
#include <string>

#include "scan/dicom_series.h"

namespace dicom {

// The samples of the ordered stack, decoded in a child process, with only
// their stored bits kept; native ones are left in their files (unread).
void decode_samples(const stack &s, const std::string &name,
                    const std::function<void(const std::string &)> &say, scan_image *out);

// One rescale for the volume; slices with their own become 32-bit floats.
void rescale(const stack &s, const std::string &name, scan_image *out);

}  // namespace dicom
