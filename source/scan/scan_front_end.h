// The one way a scan becomes a voxsurf volume, shared by the viewer (which
// opens scans directly), voxsurf-import and voxsurf-mesh: recognise the file
// by its content, read it (NIfTI or DICOM), bring it to RAS+ voxel order and
// map its values to 0..255.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/converted_scan.h"
#include "scan/iso_suggestions.h"
#include "scan/scan.h"
#include "scan/scan_raw.h"
#include "volume.h"

enum class scan_kind {
    none,   // not a scan: a volume file, or anything else, for the volume loader
    nifti,  // a NIfTI-1 or NIfTI-2 header (plain or gzip), or one half of a pair
    dicom,  // a DICOM file, or a folder holding one
    raw,    // samples without a header, as the request's raw layout says
    zarr,   // a folder holding a Zarr array or an OME-Zarr image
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
    int scale = 0;       // of an OME-Zarr image, from 0, its full resolution
    // Of an OME-Zarr image or a NIfTI file, only its planes of z
    // [plane_begin, plane_end) (scan_image::first_plane): of an image only
    // the chunks that hold them are read, of a plain NIfTI file only they, of
    // a compressed one its stream up to their end; for a process's share of
    // a split walk, or a step of one.  -1: to the last.  Other kinds are read
    // whole.
    int64_t plane_begin = 0, plane_end = -1;
    raw_layout raw;  // of a raw file (kind raw)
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
    bool verbose = false;                               // progress gets the routine notes too
    // read_scan_image may leave native samples in their files (scan_image's
    // unread) for a caller that only converts the image: the conversion maps
    // them as it reads them, and never holds them whole.
    bool samples_in_files = false;
    // read_scan_image may read an OME-Zarr image of more voxels than a volume
    // holds, for a caller that walks its samples as they are (voxsurf-mesh).
    bool any_size = false;
    // Where set, a conversion of samples left in their files, onto their own
    // grid (not downsampled) or resampled, tells `planes` of its planes as it
    // fills them.
    plane_sink planes;
};

// A progress sink for command-line tools: each line on standard output at
// once, so that it shows before the long work it announces.
void print_progress(const std::string &line);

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
// A named level (a CT level's name) is said with its value: "bone (300 HU)".
std::string iso_match_text(const value_mapping &mapping, double level, const iso_match &m,
                           const std::string &name = "");

// What viewer iso-value `iso` (0..255) means in the data's units, in the words
// of iso_match_text: "iso-value 144 is 129.4 HU (it shows the voxels from
// 133.3 HU up)".
std::string byte_level_text(const value_mapping &mapping, int iso);

// Why `path`, which is not a scan, cannot be a volume file either, in one
// line: a folder without DICOM ("'x' holds no DICOM files", the importer's
// words), or anything that is not a regular file.  "" when it may be one,
// or does not exist (the loader says so in its own words).
std::string not_a_volume_file(const std::string &path);

// The scale of the OME-Zarr image inputs[0] that a read of the request
// takes: the one it names, or with a negative scale the finest whose voxels
// a volume holds (said, with `say`, when it is not the first).
int zarr_scale_taken(const scan_request &request, bool say = true);

// Every file the request's scan is read from: a DICOM folder's files, both
// halves of a NIfTI pair, the raw file, an OME-Zarr scale's metadata and
// chunks.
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
