// Scans whose slice axis is sheared against the plane of their slices, as a
// tilted gantry's CT is: its slices step along the table while their plane is
// tilted.  Placed through the sheared axis such a scan needs no resampling;
// the viewer and volume files need a grid whose slice axis is the slices'
// normal, which it is resampled onto here.
#pragma once

#include <cstdint>
#include <string>

#include "scan/scan.h"

// A tilt as the tools say it: "15.0".
std::string degrees_text(double degrees);

// The tilt of `s`'s slice axis from the normal of its slices' plane, in
// degrees: 0 when the slice axis is within 1% of the normal (atan 0.01, about
// 0.57 degrees), or the in-plane axes are not perpendicular.
double slice_tilt_degrees(const scan_image &s);

// Resamples a tilted scan slice by slice onto the grid of its in-plane axes
// and its slices' normal, at the distance between slices along it.  Each
// slice moves in its plane by linear interpolation; the plane grows to hold
// every slice's samples whole, and what no slice covers gets the padding
// value, or else the least sample.  Returns the tilt in degrees, 0 for a scan
// that is not tilted (left as it is).  scan_error when the grown grid is more
// than a volume holds or its memory cannot be had.
double unshear_slices(scan_image *s, const std::string &name);
