// The one way a scan becomes a voxsurf volume, shared by the viewer (which
// opens scans directly), voxsurf-import and voxsurf-mesh: recognise the file
// by its content, read it (NIfTI or DICOM), bring it to RAS+ voxel order and
// map its values to 0..255.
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

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/iso_suggestions.h"
#include "scan/scan.h"
#include "scan/scan_raw.h"
#include "volume.h"

enum class scan_kind {
    none,   // not a scan: a volume file, or anything else, for the volume loader
    nifti,  // a NIfTI-1 or NIfTI-2 header (plain or gzip), or one half of a pair
    dicom,  // a DICOM file, or a folder holding one
    raw,    // samples without a header, as the request's raw layout says
};

// Tells a scan by its content, never by its name (so never raw).
scan_kind recognise_scan(const std::string &path);

struct scan_request {
    std::vector<std::string> inputs;   // one file or folder; several DICOM files
    scan_kind kind = scan_kind::none;  // what the caller found inputs[0] to be; none: find out
    bool has_range = false;            // map lo..hi, clamping, instead of the data's extremes
    double lo = 0, hi = 0;
    int64_t volume = 0;  // of a 4-D NIfTI
    int series = 0;      // of a DICOM folder, from 1; 0 takes the largest
    raw_layout raw;      // of a raw file (kind raw)
    // The output grid: cubic voxels of the finest axis's spacing, or of
    // spacing_out millimetres when above 0, times `downsample`; keep_spacing
    // keeps the scan's own grid and block-averages by `downsample`.
    int downsample = 1;
    double spacing_out = 0;
    bool keep_spacing = false;
    // The cubic grid is coarsened to stay within this, and within 64 times the
    // scan's own voxels (at least 2^20).
    int64_t max_voxels = int64_t(1) << 30;
    std::function<void(const std::string &)> progress;  // lines for the user; may be empty
};

// A progress sink for command-line tools: each line on standard output at
// once, so that it shows before the long work it announces.
void print_progress(const std::string &line);

// How data values become bytes: byte = floor((value - lo) * 255 / (hi - lo) + 0.5),
// clamped to 0..255, so that an exact half step rounds up.
struct value_mapping {
    double lo = 0, hi = 255;
    std::string units;
    bool copied = false;  // 8-bit data taken as stored
    unsigned char byte_of(double value) const;
    // The data value at byte position k (0..255, or between): lo + k steps.
    double value_at(double k) const;
    // "-1024..3071 HU to 0..255 (16.06 HU per step)"
    std::string text() const;
};

// The viewer iso-value that matches a data threshold T.  Both sides mean
// "strictly above", and the mapping is monotone, so the viewer shows exactly
// the voxels whose byte is above byte_of(T): each of them is above T, and the
// only voxels above T it leaves out are those within the step that T falls in.
struct iso_match {
    int iso = 0;        // 0..255
    double from = 0;    // the least data value that the viewer shows at iso (none at 255)
    bool none = false;  // iso is 255: no voxel can be above it
};
iso_match match_iso(const value_mapping &m, double threshold);

// What `level`, in the mapping's data units, is in the viewer's bytes, in one
// line: "300 HU is viewer iso-value 82 (it shows the voxels from 300.5 HU up)",
// or why no byte shows anything.  `m` is match_iso's.
std::string iso_match_text(const value_mapping &mapping, double level, const iso_match &m);

struct converted_scan {
    int nx = 0, ny = 0, nz = 0;
    byte_buffer voxels;                // x fastest, RAS+ order
    double spacing[3] = {1, 1, 1};     // millimetres between voxel centres
    double voxel_size[3] = {1, 1, 1};  // the voxel-size line: 1 1 1 for cubic voxels
    double origin[3] = {0, 0, 0};      // RAS+ millimetres of voxel (0, 0, 0)
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // RAS+ unit vector of each axis
    std::string orientation;                                     // "RAS" or "as stored"
    value_mapping mapping;
    // Of the scan's own voxels as bytes, before any resampling, padding left out.
    byte_histogram histogram{};
    std::string description;
    std::vector<std::string> warnings;  // the result may disappoint: a constant volume, say
};

// Why `path`, which is not a scan, cannot be a volume file either, in one
// line: a folder without DICOM ("'x' holds no DICOM files", the importer's
// words), or anything that is not a regular file.  "" when it may be one,
// or does not exist (the loader says so in its own words).
std::string not_a_volume_file(const std::string &path);

// Every file the request's scan is read from: a DICOM folder's files, both
// halves of a NIfTI pair, the raw file.
std::vector<std::string> scan_files(const scan_request &request);

// Reads and converts the scan the request names.  Throws scan_error.
converted_scan read_scan(const scan_request &request);

// Reads the scan the request names without converting it, for callers that
// convert one scan several ways.  Throws scan_error.
scan_image read_scan_image(const scan_request &request);

// True when the request keeps the scan's own grid, coarsened by whole blocks
// (--keep-spacing, or a scan whose voxels are cubic already): no resampling.
bool grid_by_blocks(const scan_image &image, const scan_request &request);

// Converts an already read scan (raw data, say) the same way.
converted_scan convert_scan(scan_image image, const scan_request &request, const std::string &name);

// The converted voxels as the volume loader gives them (set_volume's), with
// the sizes the voxel-size line would carry: borrowed from the scan, never
// copied; the voxels' owner outlives the view.
volume_data volume_view(const converted_scan &scan);

// The ten header lines of a volume file written from `scan`.
std::string volume_file_header(const converted_scan &scan);

// What lines 2 and 7 to 10 of a volume file say, where they are there.
struct volume_geometry {
    bool has_spacing = false, has_origin = false, has_direction = false;
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::string orientation;
};
volume_geometry read_volume_geometry(const std::string &path);
