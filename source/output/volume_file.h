// The volume file: ten header lines, then the voxels, one byte each, x
// fastest.  Lines 5 and 6 say the dimensions and the voxel size; the loader
// (volume.cpp) reads those and takes the others as comments.
//
// A volume file written from a scan carries what the 8-bit voxels lose on its
// free header lines, each "# key: values" and under 254 characters:
//
//   line 1   # voxsurf volume written by voxsurf-import
//   line 2   # direction: XI YI ZI XJ YJ ZJ XK YK ZK   RAS+ unit vectors of axes i, j, k
//   line 3   # data: TYPE, FORMAT, WHICH      WHICH: the volume, series or byte order read
//   line 4   # mapping: LO..HI UNITS to 0..255 (STEP UNITS per step)
//   line 5   dimensions NX NY NZ
//   line 6   voxelsize 1 1 1              (the spacing itself with keep_spacing)
//   line 7   # spacing-mm: SX SY SZ      millimetres between voxel centres along x, y, z
//   line 8   # origin-mm: X Y Z          RAS+ millimetres of the centre of voxel (0, 0, 0)
//   line 9   # orientation: RAS          the voxel order ("as stored" without orientation)
//   line 10  # value-range: LO HI UNITS  the data values that bytes 0 and 255 stand for
//
// Voxel (i, j, k) then lies at origin + i*SX*u + j*SY*v + k*SZ*w in RAS+
// millimetres, u, v and w the direction line's vectors; a file without that
// line has the axes of RAS.  The input's name is never written: for a scan it
// is often a patient's.
#pragma once

#include <cstddef>
#include <string>

#include "output/output_file.h"
#include "scan/converted_scan.h"

// The ten header lines of a volume file written from `scan`.
std::string volume_file_header(const converted_scan &scan);

// The ten header lines of a volume file with only the dimensions, the voxel
// size and a comment on line 2 (kept on one line, 200 characters at most).
std::string plain_volume_header(int nx, int ny, int nz, float sx, float sy, float sz,
                                const std::string &comment);

// Writes `header`, then the `n` voxels at `voxels`, as the whole of `out`,
// its room reserved first.  False, with errno, when it cannot.
bool write_volume_file(output_writer &out, const std::string &header, const void *voxels, size_t n);

// The same into `out`'s partial file, the voxels written and flushed to the
// disk behind the caller's work (partial_file::start_writing): finish()
// says whether they were.  False, with errno, when the room or the header
// cannot be written.
bool start_volume_file(partial_file &out, const std::string &header, const void *voxels, size_t n);
// The same, each piece of `piece` voxels written once out.ready(k) says it
// is filled (partial_file::start_writing_pieces).
bool start_volume_file_pieces(partial_file &out, const std::string &header, const void *voxels,
                              size_t n, size_t piece);

// What lines 2 and 7 to 10 of a volume file say, where they are there.
struct volume_geometry {
    bool has_spacing = false, has_origin = false, has_direction = false;
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::string orientation;
};
volume_geometry read_volume_geometry(const std::string &path);
