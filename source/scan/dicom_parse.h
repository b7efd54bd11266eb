// What the DICOM reader's phases share: one image's header as the first pass
// learns it, the records that carry headers out of the child processes, the
// limits those children run under, and the parsing of DICOM values.
#pragma once

#include <gdcmDataSet.h>
#include <gdcmStringFilter.h>
#include <gdcmTag.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace dicom {

[[noreturn]] inline void refuse(const std::string &text) { throw scan_error(text); }

inline const gdcm::Tag kPixelData(0x7fe0, 0x0010);

// SOP classes refused with a reason of their own.
inline constexpr char kSegmentation[] = "1.2.840.10008.5.1.4.1.1.66.4";
inline constexpr char kSecondaryCapturePrefix[] = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr char kDeflated[] = "1.2.840.10008.1.2.1.99";

// What reading headers may take before the reader is stopped: GDCM allocates
// what length fields claim, and a damaged one claims gigabytes.
constexpr std::size_t kHeaderMemory = std::size_t(1) << 30;
constexpr std::size_t kHeaderWork = std::size_t(32) << 20;  // beside the file's largest element
constexpr double kHeaderSeconds = 60, kHeaderSecondsPerFile = 0.5;

// What the first pass learns of one image, without its pixel data: a
// single-frame file, or one frame of a multi-frame file.
struct slice_header {
    std::string path;
    int64_t file = 0;   // index of its file in the list read
    int64_t frame = 0;  // which of the file's frames it is, or of a mosaic's tiles
    int64_t tiles = 0;  // a mosaic's tiles along each side of its sheet; 0 for other images
    int64_t sheet_columns = 0, sheet_rows = 0;  // a mosaic's sheet, which may pad its tiles
    std::string error;        // what is wrong with it ("is truncated: ..."); empty when nothing
    bool unreadable = false;  // its header could not be read at all
    bool image = false;       // it has pixel data
    std::string series_uid, modality, description, sop_class, photometric, syntax, units;
    std::string stack;  // echo and temporal position: images of one series that share positions
    int64_t series_number = 0;
    int64_t columns = 0, rows = 0, frames = 0;  // frames: in the whole file
    int64_t samples = 0, bits_allocated = 0, bits_stored = 0, high_bit = 0, is_signed = 0;
    int64_t has_padding = 0, padding = 0;  // PixelPaddingValue, in stored units
    double origin[3] = {0, 0, 0}, cosines[6] = {1, 0, 0, 0, 1, 0}, spacing[3] = {1, 1, 1};
    double slope = 1, inter = 0, thickness = 0;
    double position = 0;  // along the slice normal, set by the parent
    // Where native (not encapsulated) little-endian pixel data starts in the
    // file, its length the size's: the samples as they are, read without a
    // decoder; -1 for any other.
    int64_t pixel_offset = -1;
};

// Records through the pipe: length-prefixed fields.
void put(std::string *out, const std::string &s);
void put(std::string *out, double v);
void put(std::string *out, int64_t v);

struct reader {
    const std::string &in;
    std::size_t at = 0;
    bool ok = true;
    bool take(void *p, std::size_t n) {
        if (!ok || in.size() - at < n) return ok = false;
        std::memcpy(p, in.data() + at, n);
        at += n;
        return true;
    }
    void get(std::string *s) {
        uint32_t n = 0;
        if (!take(&n, sizeof n) || in.size() - at < n) {
            ok = false;
            return;
        }
        s->assign(in.data() + at, n);
        at += n;
    }
    void get(double *v) { take(v, sizeof *v); }
    void get(int64_t *v) { take(v, sizeof *v); }
};

// One order for writing and reading a header.
template <class IO>
void fields(IO &io, slice_header &h) {
    io(h.file), io(h.frame), io(h.tiles), io(h.sheet_columns), io(h.sheet_rows), io(h.error);
    int64_t unreadable = h.unreadable;
    io(unreadable);
    h.unreadable = unreadable != 0;
    io(h.series_uid), io(h.modality), io(h.description), io(h.sop_class);
    io(h.photometric), io(h.syntax), io(h.units), io(h.stack);
    io(h.series_number), io(h.columns), io(h.rows), io(h.frames), io(h.samples);
    io(h.bits_allocated), io(h.bits_stored), io(h.high_bit), io(h.is_signed);
    io(h.has_padding), io(h.padding);
    for (double &v : h.origin) io(v);
    for (double &v : h.cosines) io(v);
    for (double &v : h.spacing) io(v);
    io(h.slope), io(h.inter), io(h.thickness), io(h.pixel_offset);
    int64_t image = h.image;
    io(image);
    h.image = image != 0;
}

// `s` without the spaces and NULs that pad DICOM values.
std::string trimmed(std::string s);

// The size of the file at `path`, or -1.
int64_t file_size(const std::string &path);

// GDCM allocates whatever a length field claims before it reads, so the
// lengths of the pixel data (and of its fragments, when compressed) are
// checked against the bytes the file really holds.  `value_at` is where GDCM
// stopped: just after the pixel data element's length.  Returns an error, or
// "" when the lengths fit; *present tells whether the element is there at all,
// and *native whether its value is the pixels themselves (a defined length
// that fits), not fragments of compressed data.
std::string check_pixel_lengths(const std::string &path, int64_t value_at, bool big, bool implicit,
                                int64_t expected, bool *present, bool *native);

// Keeps GDCM from printing: each failure is said once, by the reader.
void silence_gdcm();

// The numbers of a DICOM text value ("1.5\\-2\\0"); none where one is not a number.
std::vector<double> numbers(const std::string &text);

// Calls f(item) with the first item of sequence `tag` in `ds`, if there is one.
template <class F>
void with_item(const gdcm::DataSet &ds, const gdcm::Tag &tag, F f) {
    if (!ds.FindDataElement(tag)) return;
    const gdcm::SmartPointer<gdcm::SequenceOfItems> sq = ds.GetDataElement(tag).GetValueAsSQ();
    if (sq && sq->GetNumberOfItems() > 0) f(sq->GetItem(1).GetNestedDataSet());
}

// A text value of `ds`, the file's data set or an item nested in it, trimmed;
// "" when it is not there.
std::string text_of(const gdcm::DataSet &ds, const gdcm::StringFilter &sf, uint16_t g, uint16_t e);

// PixelSpacing's sizes as x (between columns) and y (between rows), or the
// refusal naming the value when it is not two sizes above 0 mm.
std::string pixel_spacing_of(const std::string &value, const std::string &where, double xy[2]);

// What one functional group item (shared, or one frame's) says of a frame.
struct frame_groups {
    bool origin = false, cosines = false, spacing = false;
    std::string spacing_error, echo, temporal, stack_id;
};

// Reads one functional group item of an enhanced multi-frame object into the
// frame's header: its plane's position and orientation, pixel spacing and
// thickness, rescale, stack, temporal position and echo; `seen` says which
// were there.  `where` names the frame in messages (" in frame 3").
void read_groups(const gdcm::DataSet &item, const gdcm::StringFilter &sf, const std::string &where,
                 slice_header *h, frame_groups *seen);

}  // namespace dicom
