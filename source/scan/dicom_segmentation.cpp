// The Segmentation reader, in the DICOM module.
#include "scan/dicom_segmentation.h"

#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmStringFilter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>

#include "scan/dicom_parse.h"
#include "scan/dicom_series.h"
#include "scan/scan_dicom.h"
#include "util/dvec3.h"

namespace {

using namespace dicom;

std::string quoted_path(const std::string &path) { return "'" + path + "'"; }

// Six significant digits without trailing zeros, for messages: 2.50000 prints as "2.5".
std::string millimetres(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

// What the per-frame loop keeps of each frame, at the frame's index: the segment number it names
// and its plane's origin. The slices and layers are worked out from these alone.
struct frame_place {
    int64_t segment = 0;
    dvec3 position{};
};

// Works in order: header checks on a partial read, the full read, the segment list, each frame's
// place, the slice grid, then the voxels. Each stage relies on what the earlier ones refused, so
// moving one means checking which sizes and lookups it takes for granted. Everything wrong with a
// Segmentation is thrown as a scan_error that starts with the quoted path.
dicom_segmentation read_segmentation(const std::string &path) {
    silence_gdcm();
    const std::string name = quoted_path(path);
    // Builds the exception but leaves the throw to the caller, so each refusal is visibly the end
    // of its branch.
    auto refused = [&](const std::string &why) { return scan_error(name + " " + why); };
    gdcm::Reader header;
    header.SetFileName(path.c_str());
    // Stops before the pixel data's value is loaded, so its claimed length can be checked before
    // GDCM allocates for it.
    if (!header.ReadUpToTag(kPixelData, {kPixelData})) throw refused("is not readable as DICOM");
    dicom_segmentation out;
    {
        const gdcm::File &file = header.GetFile();
        gdcm::StringFilter sf;
        sf.SetFile(file);
        std::string sop = text_of(file.GetDataSet(), sf, 0x0008, 0x0016);
        // Falls back to the class in the file's meta header when the data set has no SOPClassUID.
        if (sop.empty()) sop = trimmed(file.GetHeader().GetMediaStorageAsString());
        // Another kind of DICOM file is no error: the result goes back with is_segmentation still
        // false.
        if (sop != kSegmentation) return out;
    }
    out.is_segmentation = true;
    const gdcm::File &first = header.GetFile();
    // GetString may give a null pointer for an unknown syntax, and a std::string must not be built
    // from one.
    const std::string syntax =
        trimmed(first.GetHeader().GetDataSetTransferSyntax().GetString()
                    ? first.GetHeader().GetDataSetTransferSyntax().GetString()
                    : "");
    const bool big = syntax == "1.2.840.10008.1.2.2", implicit = syntax == "1.2.840.10008.1.2";
    if (!big && !implicit && syntax != "1.2.840.10008.1.2.1") {
        throw refused("is a Segmentation in transfer syntax " + syntax +
                      "; only uncompressed ones are read");
    }
    gdcm::StringFilter hsf;
    hsf.SetFile(first);
    const gdcm::DataSet &hds = first.GetDataSet();
    // The fallback stands in for an absent or empty value only. Text that is not a number becomes
    // 0 through atoll, which the checks on rows, columns, frames and bits refuse.
    auto whole = [&](uint16_t g, uint16_t e, int64_t fallback) {
        const std::string t = text_of(hds, hsf, g, e);
        return t.empty() ? fallback : std::atoll(t.c_str());
    };
    const int64_t rows = whole(0x0028, 0x0010, 0), columns = whole(0x0028, 0x0011, 0);
    const int64_t frames = whole(0x0028, 0x0008, 1), bits = whole(0x0028, 0x0100, 0);
    const std::string type = text_of(hds, hsf, 0x0062, 0x0001);
    // These bounds also keep the size arithmetic below from overflowing: 65535 x 65535 x 10000000
    // frames x 8 bits is about 3.4e17, well within 64 bits.
    if (rows < 1 || columns < 1 || rows > 65535 || columns > 65535 || frames < 1 ||
        frames > 10000000)
        throw refused("has no frames of a size to read (Rows, Columns, NumberOfFrames)");
    const bool binary = type == "BINARY";
    if (!binary && type != "FRACTIONAL")
        throw refused("has SegmentationType '" + type + "', neither BINARY nor FRACTIONAL");
    if ((binary && bits != 1) || (!binary && bits != 8))
        throw refused("has " + std::to_string(bits) + " bits allocated for " + type + " frames");
    // The stored value that means fully inside the segment. Fractional pixels are compared with
    // half of it, so it has to be above 0.
    const double most = binary ? 1 : double(whole(0x0062, 0x000e, 0));
    if (!(most > 0)) throw refused("is FRACTIONAL without a MaximumFractionalValue above 0");
    const uint64_t per_frame = uint64_t(rows) * uint64_t(columns);
    // Binary frames are packed as one run of bits, with no padding between frames; only the total
    // is rounded up to a byte. Three 3 x 3 frames take 27 bits, so 4 bytes.
    const uint64_t need_bits = per_frame * uint64_t(frames) * (binary ? 1 : 8);
    const int64_t need = int64_t((need_bits + 7) / 8);
    bool present = false, native = false;
    // Has to come before the full read below, which allocates whatever the length fields claim.
    const std::string lengths =
        check_pixel_lengths(path, static_cast<int64_t>(header.GetStreamCurrentPosition()), big,
                            implicit, need, &present, &native);
    if (!lengths.empty()) throw refused(lengths);
    if (!present) throw refused("has no pixel data");

    gdcm::Reader r;
    r.SetFileName(path.c_str());
    if (!r.Read()) throw refused("is not readable as DICOM");
    const gdcm::File &file = r.GetFile();
    const gdcm::DataSet &ds = file.GetDataSet();
    gdcm::StringFilter sf;
    sf.SetFile(file);

    // The segments, with their names and colours.
    std::map<int64_t, size_t> slot;
    const gdcm::Tag segment_tag(0x0062, 0x0002);
    if (ds.FindDataElement(segment_tag)) {
        const auto sq = ds.GetDataElement(segment_tag).GetValueAsSQ();
        // GDCM counts sequence items from 1.
        for (size_t i = 1; sq && i <= sq->GetNumberOfItems(); ++i) {
            const gdcm::DataSet &item = sq->GetItem(i).GetNestedDataSet();
            segment_style s;
            const std::string number = text_of(item, sf, 0x0062, 0x0004);
            if (number.empty()) throw refused("lists a segment without a SegmentNumber");
            s.number = std::atoll(number.c_str());
            s.label = text_of(item, sf, 0x0062, 0x0005);
            const std::vector<double> lab = numbers(text_of(item, sf, 0x0062, 0x000d));
            if (lab.size() == 3) {
                // Clamped first, because converting a double outside the range of uint16_t is
                // undefined.
                for (int c = 0; c < 3; ++c)
                    s.lab[c] = uint16_t(std::min(std::max(lab[size_t(c)], 0.0), 65535.0));
                s.has_colour = true;
            }
            // The size before push_back is the index this segment is about to get, so emplace must
            // stay ahead of it. A failed emplace means the number was already listed.
            if (!slot.emplace(s.number, out.segments.size()).second)
                throw refused("lists segment " + number + " twice in its SegmentSequence");
            out.segments.push_back(s);
        }
    }
    if (out.segments.empty()) throw refused("has no SegmentSequence: its segments are unknown");

    // The planes, through the functional groups' one reading: shared, then
    // each frame's own; and what a segmentation adds, the distance between
    // slices and each frame's segment.
    auto read_between = [&](const gdcm::DataSet &groups, double *between) {
        with_item(groups, gdcm::Tag(0x0028, 0x9110), [&](const gdcm::DataSet &item) {
            const std::vector<double> b = numbers(text_of(item, sf, 0x0018, 0x0088));
            if (b.size() == 1 && b[0] > 0) *between = b[0];
        });
    };
    slice_header shared_header;
    frame_groups shared_seen;
    double between = 0;
    with_item(ds, gdcm::Tag(0x5200, 0x9229), [&](const gdcm::DataSet &shared) {
        read_groups(shared, sf, "", &shared_header, &shared_seen);
        read_between(shared, &between);
    });
    const gdcm::Tag per_frame_tag(0x5200, 0x9230);
    if (!ds.FindDataElement(per_frame_tag))
        throw refused("has no PerFrameFunctionalGroupsSequence: its frames cannot be placed");
    const auto groups = ds.GetDataElement(per_frame_tag).GetValueAsSQ();
    // Without NumberOfFrames the object holds one frame, whatever else its
    // groups describe: the first group is that frame's.
    const bool counted = !text_of(hds, hsf, 0x0028, 0x0008).empty();
    // With NumberOfFrames 4, five groups are refused. With no NumberOfFrames, frames is 1 and the
    // same five pass, the first one being used.
    if (!groups || (counted && int64_t(groups->GetNumberOfItems()) != frames) ||
        int64_t(groups->GetNumberOfItems()) < frames) {
        throw refused("has " + std::to_string(frames) + " frame(s) but " +
                      std::to_string(groups ? groups->GetNumberOfItems() : 0) +
                      " item(s) in its PerFrameFunctionalGroupsSequence");
    }
    std::vector<frame_place> places(static_cast<size_t>(frames));
    slice_header plane;
    for (int64_t f = 0; f < frames; ++f) {
        const std::string which = " for frame " + std::to_string(f + 1);
        const gdcm::DataSet &item = groups->GetItem(size_t(f) + 1).GetNestedDataSet();
        // Starts from a copy of the shared values, so a frame's own groups add to or replace them
        // without leaking into the next frame.
        slice_header h = shared_header;
        frame_groups seen = shared_seen;
        read_groups(item, sf, " in frame " + std::to_string(f + 1), &h, &seen);
        double b = 0;
        read_between(item, &b);
        // The shared spacing wins; failing that, the first frame that gives one settles it for the
        // whole object.
        if (!(between > 0)) between = b;
        with_item(item, gdcm::Tag(0x0062, 0x000a), [&](const gdcm::DataSet &segment) {
            const std::string n = text_of(segment, sf, 0x0062, 0x000b);
            if (!n.empty()) places[size_t(f)].segment = std::atoll(n.c_str());
        });
        if (!seen.cosines)
            throw refused("has no PlaneOrientationSequence: its frames cannot be placed");
        if (!seen.spacing) throw refused("has no PixelSpacing above 0 mm (PixelMeasuresSequence)");
        if (!seen.spacing_error.empty()) throw refused(seen.spacing_error);
        if (!seen.origin) throw refused("has no PlanePositionSequence" + which);
        if (f == 0) {
            // The first frame sets the orientation, pixel spacing and thickness of the grid. Later
            // orientations are compared exactly, with no tolerance, because one normal serves all
            // frames.
            plane = h;
        } else if (!std::equal(h.cosines, h.cosines + 6, plane.cosines)) {
            throw refused("changes its plane orientation" + which +
                          ": its frames are not one grid");
        }
        places[size_t(f)].position = to_dvec3(h.origin);
        // Also guards the grouping by segment further down, where slot[...] would quietly insert
        // an unlisted number with index 0.
        if (!slot.count(places[size_t(f)].segment)) {
            throw refused("has frame " + std::to_string(f + 1) + " of segment " +
                          std::to_string(places[size_t(f)].segment) +
                          ", which its SegmentSequence does not list");
        }
    }
    // Slice thickness is the second choice, used only when no spacing between slices was found.
    if (!(between > 0) && plane.thickness > 0) between = plane.thickness;
    const double *spacing = plane.spacing;  // x, y
    // The cross product has length 1 when the two directions are unit vectors at right angles.
    // Only then are the dot products with it distances in millimetres.
    const dvec3 normal = cross(to_dvec3(plane.cosines), to_dvec3(plane.cosines + 3));
    if (std::fabs(std::sqrt(dot(normal, normal)) - 1) > 1e-3)
        throw refused(
            "has an ImageOrientationPatient whose rows and columns are not at right angles");

    // The slices: the frames' distinct places along the normal, evenly stepped.
    std::vector<double> along;
    // Stays in frame order, so along[f] belongs to places[f]; the sorting is done on a copy.
    for (const frame_place &p : places) along.push_back(dot(p.position, normal));
    std::vector<double> levels = along;
    std::sort(levels.begin(), levels.end());
    std::vector<double> slices;
    // Frames of different segments often share a plane, so levels within 0.001 mm of a slice's
    // first level count as that slice: 0, 0.0004 and 5 give slices at 0 and 5.
    for (const double d : levels) {
        if (slices.empty() || d - slices.back() > 1e-3) slices.push_back(d);
    }
    // The slices' step: the spacing the object gives, else its frames'
    // smallest gap; every frame must lie on that grid.
    double step = between > 0 ? between : 0;
    if (slices.size() > 1) {
        double smallest = slices[1] - slices[0];
        for (size_t i = 2; i < slices.size(); ++i)
            smallest = std::min(smallest, slices[i] - slices[i - 1]);
        if (!(between > 0)) step = smallest;
        for (const double d : slices) {
            // The slice's position in steps, which must be within 0.01 of a whole number. Slices
            // at 0, 2.5 and 7.5 with no given spacing get step 2.5 and k of 0, 1 and 3; with a
            // given spacing of 5, the one at 2.5 has k 0.5 and is refused.
            const double k = (d - slices[0]) / step;
            if (std::fabs(k - std::round(k)) > 0.01)
                throw refused("has frames at " + millimetres(d) + " mm along the normal, off the " +
                              millimetres(step) + " mm grid of its others: they cannot be placed");
        }
    }
    // A single slice with neither spacing nor thickness still needs a step, as slice_of divides by
    // it.
    if (!(step > 0)) step = 1;
    // Counts grid positions, not slices with frames: 0, 2.5 and 7.5 at step 2.5 give a depth of 4,
    // and the slice at 5 stays empty.
    const int64_t depth =
        slices.size() > 1 ? int64_t(std::llround((slices.back() - slices[0]) / step)) + 1 : 1;
    if (depth > 100000) throw refused("has frames spread over too many slices to place");
    // In-plane, every frame must lie where the first does.
    const dvec3 base = places[0].position - normal * along[0];
    for (size_t f = 0; f < places.size(); ++f) {
        const dvec3 off = places[f].position - normal * along[f] - base;
        if (std::sqrt(dot(off, off)) > 1e-2 * std::min(spacing[0], spacing[1])) {
            throw refused("has frame " + std::to_string(f + 1) +
                          " shifted within its plane from the others: they cannot be placed");
        }
    }

    // The pixels.
    const gdcm::DataElement &pixels = ds.GetDataElement(kPixelData);
    const gdcm::ByteValue *bytes = pixels.GetByteValue();
    // is_set indexes the bytes without a check of its own, so this is what bounds it.
    if (bytes == nullptr || int64_t(bytes->GetLength()) < need)
        throw refused("has fewer pixel bytes than its frames need");
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes->GetPointer());
    // Pixel p of frame f. Bits run from the lowest of each byte: with 9 pixels a frame, pixel 2 of
    // frame 1 is bit 11, which is bit 3 of byte 1. A fractional pixel counts from half the
    // maximum, so with 255 a value of 128 is set and 127 is not.
    auto is_set = [&](int64_t f, uint64_t p) {
        const uint64_t at = uint64_t(f) * per_frame + p;
        if (binary) return ((data[at / 8] >> (at % 8)) & 1) != 0;
        return double(data[at]) >= most / 2;
    };
    // The origin of the lowest slice, which need not be the first frame's, as frames may come in
    // any order.
    const dvec3 first_at = base + normal * slices[0];
    scan_image grid;
    grid.dims[0] = columns;
    grid.dims[1] = rows;
    grid.dims[2] = depth;
    grid.type = sample_type::u16;
    // Placed as a series' slices are, from its first slice and their step.
    slice_header lowest = plane;
    for (int c = 0; c < 3; ++c) lowest.origin[c] = first_at[c];
    slice_step steps;
    steps.distance = step;
    place(lowest, steps, &grid);
    grid.description = "DICOM Segmentation, " + std::to_string(out.segments.size()) + " segment(s)";
    const uint64_t voxels = per_frame * uint64_t(depth);
    // Rounding absorbs the small offsets that the grid check let through.
    auto slice_of = [&](size_t f) { return int64_t(std::llround((along[f] - slices[0]) / step)); };
    // Segment by segment, into the first layer where it meets no other.
    std::vector<std::vector<size_t>> frames_of(out.segments.size());
    for (size_t f = 0; f < places.size(); ++f) frames_of[slot[places[f].segment]].push_back(f);
    for (size_t s = 0; s < out.segments.size(); ++s) {
        const uint16_t number = uint16_t(out.segments[s].number);
        if (out.segments[s].number < 1 || out.segments[s].number > 65535)
            throw refused("has segment number " + std::to_string(out.segments[s].number) +
                          ", outside 1 to 65535");
        size_t layer = 0;
        // Takes the lowest layer the whole segment fits in, or adds an empty one. If 1 and 2
        // overlap and 3 touches only 2, then 1 and 3 share layer 0 and 2 gets layer 1.
        for (;; ++layer) {
            if (layer == out.layers.size()) {
                scan_image fresh = grid;
                fresh.bytes.resize(voxels * 2);
                // 0 marks a voxel of no segment, and the overlap test relies on it.
                std::fill(fresh.bytes.data(), fresh.bytes.data() + voxels * 2, 0);
                out.layers.push_back(std::move(fresh));
                break;
            }
            const uint16_t *map =
                reinterpret_cast<const uint16_t *>(out.layers[layer].bytes.data());
            bool meets = false;
            // All the segment's frames are tested before any voxel is written, so a layer that
            // turns out not to fit is left unchanged.
            for (const size_t f : frames_of[s]) {
                const uint64_t offset = uint64_t(slice_of(f)) * per_frame;
                for (uint64_t p = 0; p < per_frame && !meets; ++p)
                    meets =
                        is_set(int64_t(f), p) && map[offset + p] != 0 && map[offset + p] != number;
                if (meets) break;
            }
            if (!meets) break;
        }
        uint16_t *map = reinterpret_cast<uint16_t *>(out.layers[layer].bytes.data());
        for (const size_t f : frames_of[s]) {
            const uint64_t offset = uint64_t(slice_of(f)) * per_frame;
            for (uint64_t p = 0; p < per_frame; ++p) {
                // Only set pixels are written, so two frames of one segment on the same slice add
                // up instead of the later one erasing the earlier.
                if (is_set(int64_t(f), p)) map[offset + p] = number;
            }
        }
    }
    return out;
}

}  // namespace

// The module's entry point for Segmentations (dicom_module.cpp).
extern "C" __attribute__((visibility("default"))) int voxsurf_read_dicom_segmentation(
    const std::string &path, dicom_segmentation *out, std::string *why) {
    return dicom_module_call(out, why, [&] { return read_segmentation(path); });
}
