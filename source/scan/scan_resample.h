// Changing a converted scan's grid: block averages by a whole factor, and
// trilinear resampling to cubic voxels.  Both keep the scan where it lies:
// spacing and origin (RAS millimetres of voxel 0's centre) follow the grid.
#pragma once

#include <cstdint>
#include <functional>

#include "scan/converted_scan.h"

// Averages blocks of f x f x f voxels (f at most the least dimension); a
// partial block at the far edges is dropped.
void downsample_blocks(converted_scan *s, int f);
// The same from `from`'s voxels and grid into `to`'s voxels, dimensions,
// origin and spacing; `to` may be `from`, and is otherwise left its other fields.
void downsample_blocks(const converted_scan &from, int f, converted_scan *to);

// The dimensions a grid of `target` millimetres makes of `s`: along each axis
// the voxels whose centres lie within the scan's first and last centres, at
// most 10^12 + 1.  Spacings and target are positive and finite.
void cubic_dims(const converted_scan &s, double target, int64_t dims[3]);

// Resamples `s` trilinearly to cubic voxels of `target` millimetres, rounding
// to bytes.  The caller has checked cubic_dims against its ceiling.  The
// voxels are written into `spare` (memory already written, so that its pages
// are not taken and cleared afresh) when it holds them, else into new memory.
void resample_cubic(converted_scan *s, double target, byte_buffer *spare = nullptr);

// Input plane k of a resampling: its nx * ny bytes, in the volume itself or
// made into `room` (that many bytes, the calling thread's) and returned there.
using plane_source = std::function<const unsigned char *(int64_t k, unsigned char *room)>;

// The same, from planes that `planes` makes, for a scan whose voxels are not
// held: its dimensions and spacing say the grid.  `sink` is told of the
// output's planes as they are filled.
void resample_cubic(converted_scan *s, double target, const plane_source &planes,
                    const plane_sink &sink = {});
