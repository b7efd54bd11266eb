// One voxel order for every scan: RAS+, x fastest.  Voxel index i grows
// towards the patient's right, j towards anterior, k towards superior, so the
// same head shows the same way whether it came as NIfTI (RAS, LAS, ...) or as
// DICOM (patient coordinates LPS).  Axes are only flipped and permuted, never
// resampled.
#pragma once

#include <string>

#include "scan/scan.h"

// Reorders `s` into RAS+ and updates its axes and origin to match.  An oblique
// scan goes to the closest order and gets a note; a scan without orientation
// is left as stored.  Where the order needs only flips, the samples are left
// as they lie and flips[r] says which axes the caller flips as it writes them
// (each byte once, at its place); otherwise the samples are reordered and no
// flip is left.  Returns the order written to the output's header: "RAS", or
// "as stored" when the scan has no orientation.  Throws scan_error, naming
// the file, for axes that place no volume (of no length, not finite, or in
// one plane).
std::string to_canonical_order(scan_image *s, const std::string &name, bool flips[3]);

// Flips `bytes`, one per voxel of a dims[0] x dims[1] x dims[2] grid (x
// fastest), along the axes flip[r], where they lie.
void flip_bytes(unsigned char *bytes, const int64_t dims[3], const bool flip[3]);
