#include "scan/scan_dicom.h"

#include <gdcmCSAHeader.h>
#include <gdcmImageHelper.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmStringFilter.h>
#include <gdcmTrace.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <system_error>

#include "scan/isolated_call.h"
#include "util/dvec3.h"
#include "util/parallel.h"
#include "util/phase_times.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string &text) { throw scan_error(text); }

const gdcm::Tag kPixelData(0x7fe0, 0x0010);

// SOP classes refused with a reason of their own.
const char kSegmentation[] = "1.2.840.10008.5.1.4.1.1.66.4";
const char kSecondaryCapturePrefix[] = "1.2.840.10008.5.1.4.1.1.7";
const char kDeflated[] = "1.2.840.10008.1.2.1.99";

// What reading headers may take before the reader is stopped: GDCM allocates
// what length fields claim, and a damaged one claims gigabytes.
constexpr std::size_t kHeaderMemory = std::size_t(1) << 30;
constexpr std::size_t kHeaderWork = std::size_t(32) << 20;  // beside the file's largest element
constexpr double kHeaderSeconds = 60, kHeaderSecondsPerFile = 0.5;

// What the first pass learns of one image, without its pixel data: a
// single-frame file, or one frame of a multi-frame file.
struct slice_header {
    std::string path;
    int64_t file = 0;         // index of its file in the list read
    int64_t frame = 0;        // which of the file's frames it is, or of a mosaic's tiles
    int64_t tiles = 0;        // a mosaic's tiles along each side of its sheet; 0 for other images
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
};

// ---- records through the pipe: length-prefixed fields --------------------

void put(std::string *out, const std::string &s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    out->append(reinterpret_cast<const char *>(&n), sizeof n);
    out->append(s);
}
void put(std::string *out, double v) { out->append(reinterpret_cast<const char *>(&v), sizeof v); }
void put(std::string *out, int64_t v) { out->append(reinterpret_cast<const char *>(&v), sizeof v); }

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
    io(h.file), io(h.frame), io(h.tiles), io(h.error);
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
    io(h.slope), io(h.inter), io(h.thickness);
    int64_t image = h.image;
    io(image);
    h.image = image != 0;
}

std::string trimmed(std::string s) {
    const auto keep = [](char c) { return c != ' ' && c != '\0'; };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), keep));
    s.erase(std::find_if(s.rbegin(), s.rend(), keep).base(), s.end());
    return s;
}

int64_t file_size(const std::string &path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

// ---- the pixel data's claimed length against the file --------------------

// GDCM allocates whatever a length field claims before it reads, so the
// lengths of the pixel data (and of its fragments, when compressed) are
// checked against the bytes the file really holds.  `value_at` is where GDCM
// stopped: just after the pixel data element's length.  Returns an error, or
// "" when the lengths fit; *present tells whether the element is there at all.
std::string check_pixel_lengths(const std::string &path, int64_t value_at, bool big, bool implicit,
                                int64_t expected, bool *present) {
    *present = false;
    const int64_t size = file_size(path);
    const int64_t header = implicit ? 8 : 12;
    if (value_at < header || value_at > size) return "";
    std::ifstream in(path, std::ios::binary);
    unsigned char h[12];
    in.seekg(value_at - header);
    if (!in.read(reinterpret_cast<char *>(h), header)) return "";
    if (load_u16(h, big) != 0x7fe0 || load_u16(h + 2, big) != 0x0010) return "";
    *present = true;
    const uint32_t length = load_u32(h + header - 4, big);
    const int64_t left = size - value_at;
    if (length != 0xffffffffu) {
        if (length > left) {
            return "is truncated: its pixel data claims " + std::to_string(length) +
                   " bytes and the file holds " + std::to_string(left);
        }
        if (length < expected) {
            return "is truncated: its pixel data holds " + std::to_string(length) +
                   " bytes where its size needs " + std::to_string(expected);
        }
        // More than the one byte that pads an odd length to an even one: the
        // size fields do not describe these pixels.
        if (length > expected + (expected % 2)) {
            return "has pixel data of " + std::to_string(length) + " bytes where its size needs " +
                   std::to_string(expected) +
                   ": its Rows, Columns, frames, samples or BitsAllocated do not match its pixels";
        }
        return "";
    }
    // Encapsulated: items of (FFFE,E000) and a length, ended by (FFFE,E0DD).
    int64_t at = value_at;
    for (;;) {
        unsigned char item[8];
        if (size - at < 8 || !in.seekg(at) || !in.read(reinterpret_cast<char *>(item), 8))
            return "is truncated: its compressed pixel data ends early";
        const uint16_t group = load_u16(item, false), element = load_u16(item + 2, false);
        const uint32_t n = load_u32(item + 4, false);
        if (group != 0xfffe) return "has damaged compressed pixel data";
        if (element == 0xe0dd) return "";
        if (element != 0xe000 || n > size - at - 8) {
            return "is truncated: a fragment of its compressed pixel data claims " +
                   std::to_string(n) + " bytes and the file holds " + std::to_string(size - at - 8);
        }
        at += 8 + n;
    }
}

// ---- the first pass, in a child process ----------------------------------

void silence_gdcm() {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
}

// The numbers of a DICOM text value ("1.5\\-2\\0"); none where one is not a number.
std::vector<double> numbers(const std::string &text) {
    std::vector<double> out;
    const char *p = text.c_str();
    while (*p) {
        char *end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) return {};
        out.push_back(v);
        while (*end == ' ') ++end;
        if (*end == '\\') {
            ++end;
        } else if (*end) {
            return {};
        }
        p = end;
    }
    return out;
}

// Calls f(item) with the first item of sequence `tag` in `ds`, if there is one.
template <class F>
void with_item(const gdcm::DataSet &ds, const gdcm::Tag &tag, F f) {
    if (!ds.FindDataElement(tag)) return;
    const gdcm::SmartPointer<gdcm::SequenceOfItems> sq = ds.GetDataElement(tag).GetValueAsSQ();
    if (sq && sq->GetNumberOfItems() > 0) f(sq->GetItem(1).GetNestedDataSet());
}

// A text value of `ds`, the file's data set or an item nested in it, trimmed;
// "" when it is not there.
std::string text_of(const gdcm::DataSet &ds, const gdcm::StringFilter &sf, uint16_t g, uint16_t e) {
    const gdcm::Tag t(g, e);
    return ds.FindDataElement(t) ? trimmed(sf.ToString(ds.GetDataElement(t))) : std::string();
}

// PixelSpacing's sizes as x (between columns) and y (between rows), or the
// refusal naming the value when it is not two sizes above 0 mm.
std::string pixel_spacing_of(const std::string &value, const std::string &where, double xy[2]) {
    const std::vector<double> v = numbers(value);
    if (v.size() == 2 && v[0] > 0 && v[1] > 0 && std::isfinite(v[0]) && std::isfinite(v[1])) {
        // PixelSpacing is the row spacing (between rows), then the column spacing.
        xy[0] = v[1];
        xy[1] = v[0];
        return "";
    }
    return "has PixelSpacing '" + value + "'" + where + ", which is not two sizes above 0 mm";
}

// What one functional group item (shared, or one frame's) says of a frame.
struct frame_groups {
    bool origin = false, cosines = false, spacing = false;
    std::string spacing_error, echo, temporal, stack_id;
};

void read_groups(const gdcm::DataSet &item, const gdcm::StringFilter &sf, const std::string &where,
                 slice_header *h, frame_groups *seen) {
    auto text = [&](const gdcm::DataSet &ds, uint16_t g, uint16_t e) {
        return text_of(ds, sf, g, e);
    };
    with_item(item, gdcm::Tag(0x0020, 0x9113), [&](const gdcm::DataSet &ds) {
        const std::vector<double> v = numbers(text(ds, 0x0020, 0x0032));
        if (v.size() != 3) return;
        std::copy(v.begin(), v.end(), h->origin);
        seen->origin = true;
    });
    with_item(item, gdcm::Tag(0x0020, 0x9116), [&](const gdcm::DataSet &ds) {
        const std::vector<double> v = numbers(text(ds, 0x0020, 0x0037));
        if (v.size() != 6) return;
        std::copy(v.begin(), v.end(), h->cosines);
        seen->cosines = true;
    });
    with_item(item, gdcm::Tag(0x0028, 0x9110), [&](const gdcm::DataSet &ds) {
        const std::string value = text(ds, 0x0028, 0x0030);
        const double thickness = std::atof(text(ds, 0x0018, 0x0050).c_str());
        if (thickness > 0) h->thickness = thickness;
        if (value.empty()) return;
        seen->spacing = true;
        seen->spacing_error = pixel_spacing_of(value, where, h->spacing);
    });
    with_item(item, gdcm::Tag(0x0028, 0x9145), [&](const gdcm::DataSet &ds) {
        const std::vector<double> inter = numbers(text(ds, 0x0028, 0x1052)),
                                  slope = numbers(text(ds, 0x0028, 0x1053));
        if (inter.size() == 1) h->inter = inter[0];
        if (slope.size() == 1) h->slope = slope[0];
    });
    with_item(item, gdcm::Tag(0x0020, 0x9111), [&](const gdcm::DataSet &ds) {
        const std::string temporal = text(ds, 0x0020, 0x9128), stack_id = text(ds, 0x0020, 0x9056);
        if (!temporal.empty()) seen->temporal = temporal;
        if (!stack_id.empty()) seen->stack_id = stack_id;
    });
    with_item(item, gdcm::Tag(0x0018, 0x9114), [&](const gdcm::DataSet &ds) {
        const std::string echo = text(ds, 0x0018, 0x9082);
        if (!echo.empty()) seen->echo = echo;
    });
}

// A Siemens mosaic: one image whose sheet holds the slices of a volume as
// tiles, row by row, their count and normal in the private CSA header.  Each
// tile becomes an image of its own, placed where it lies.
std::vector<slice_header> split_mosaic(const gdcm::DataSet &ds, const gdcm::StringFilter &sf,
                                       slice_header h) {
    auto refused = [&](const std::string &why) {
        h.error = "is a Siemens mosaic " + why;
        return std::vector<slice_header>{h};
    };
    const gdcm::PrivateTag &tag = gdcm::CSAHeader::GetCSAImageHeaderInfoTag();
    if (!ds.FindDataElement(tag) || !ds.GetDataElement(tag).GetByteValue())
        return refused("without its CSA image header: its slices cannot be told apart");
    gdcm::DataElement csa_element = ds.GetDataElement(tag);
    const gdcm::ByteValue *bytes = csa_element.GetByteValue();
    // GDCM stops the process on a CSA2 header whose second word is not its
    // usual marker, which some scanners leave zero; nothing is read from it.
    if (bytes->GetLength() >= 8 && std::memcmp(bytes->GetPointer(), "SV10", 4) == 0 &&
        std::memcmp(bytes->GetPointer() + 4, "\4\3\2\1", 4) != 0) {
        std::string fixed(bytes->GetPointer(), bytes->GetLength());
        fixed.replace(4, 4, "\4\3\2\1");
        csa_element.SetByteValue(fixed.data(), static_cast<uint32_t>(fixed.size()));
    }
    gdcm::CSAHeader csa;
    if (!csa.LoadFromDataElement(csa_element))
        return refused("whose CSA image header cannot be read: its slices cannot be told apart");
    auto csa_text = [&](const char *name) {
        if (!csa.FindCSAElementByName(name)) return std::string();
        const gdcm::ByteValue *v = csa.GetCSAElementByName(name).GetByteValue();
        return v ? trimmed(std::string(v->GetPointer(), v->GetLength())) : std::string();
    };
    const std::vector<double> count = numbers(csa_text("NumberOfImagesInMosaic"));
    const std::vector<double> normal = numbers(csa_text("SliceNormalVector"));
    if (count.size() != 1 || !(count[0] >= 1) || count[0] > double(h.columns * h.rows))
        return refused("without NumberOfImagesInMosaic in its CSA header");
    const int64_t n = static_cast<int64_t>(count[0]);
    int64_t m = 1;
    while (m * m < n) ++m;
    if (h.columns % m != 0 || h.rows % m != 0) {
        return refused("of " + std::to_string(n) + " slices whose sheet of " +
                       std::to_string(h.columns) + " x " + std::to_string(h.rows) +
                       " pixels is not " + std::to_string(m) + " x " + std::to_string(m) +
                       " whole tiles");
    }
    if (normal.size() != 3 || std::fabs(length(to_dvec3(normal.data())) - 1) > 1e-3)
        return refused("without a SliceNormalVector of length 1 in its CSA header");
    const std::vector<double> between = numbers(text_of(ds, sf, 0x0018, 0x0088));
    if (between.size() != 1 || !(between[0] > 0) || !std::isfinite(between[0]))
        return refused("without a SpacingBetweenSlices above 0 mm: its slices cannot be placed");
    // ImagePositionPatient is the sheet's corner; the first tile lies centred in it.
    const int64_t columns = h.columns / m, rows = h.rows / m;
    const dvec3 first = to_dvec3(h.origin) +
                        to_dvec3(h.cosines) * (h.spacing[0] * double(h.columns - columns) / 2) +
                        to_dvec3(h.cosines + 3) * (h.spacing[1] * double(h.rows - rows) / 2);
    std::vector<slice_header> tiles;
    for (int64_t t = 0; t < n; ++t) {
        slice_header tile = h;
        tile.columns = columns;
        tile.rows = rows;
        tile.tiles = m;
        tile.frame = t;
        const dvec3 at = first + to_dvec3(normal.data()) * (between[0] * double(t));
        for (int c = 0; c < 3; ++c) tile.origin[c] = at[c];
        tiles.push_back(tile);
    }
    return tiles;
}

std::string frame_name(int64_t frame) { return " for frame " + std::to_string(frame + 1); }

// The frames of a multi-frame file, each with its own geometry and rescale:
// from the functional groups of an enhanced image, the offsets of an RT dose
// grid, or an even spacing along the normal.  Frames that cannot be placed
// leave one header carrying the reason.
std::vector<slice_header> split_frames(const gdcm::DataSet &ds, const gdcm::StringFilter &sf,
                                       int64_t file_bytes, slice_header h) {
    if (!h.error.empty() || !h.image) return {h};
    const gdcm::Tag image_type(0x0008, 0x0008);
    if (h.frames == 1 && ds.FindDataElement(image_type) &&
        sf.ToString(image_type).find("MOSAIC") != std::string::npos)
        return split_mosaic(ds, sf, h);
    if (h.frames <= 1) return {h};
    // Every frame takes at least one 8-byte item even when compressed.
    if (h.frames > file_bytes / 8) {
        h.error = "claims " + std::to_string(h.frames) + " frames in a file of " +
                  std::to_string(file_bytes) + " bytes";
        return {h};
    }
    auto text = [&](uint16_t g, uint16_t e) { return text_of(ds, sf, g, e); };
    auto unplaced = [&](const std::string &why) {
        h.error = why;
        return std::vector<slice_header>{h};
    };
    std::vector<slice_header> frames;
    const gdcm::Tag per_frame_tag(0x5200, 0x9230), shared_tag(0x5200, 0x9229);
    if (ds.FindDataElement(per_frame_tag)) {
        const gdcm::SmartPointer<gdcm::SequenceOfItems> per_frame =
            ds.GetDataElement(per_frame_tag).GetValueAsSQ();
        const int64_t groups = per_frame ? static_cast<int64_t>(per_frame->GetNumberOfItems()) : 0;
        if (groups != h.frames) {
            return unplaced("has " + std::to_string(h.frames) + " frames but " +
                            std::to_string(groups) +
                            " items in its PerFrameFunctionalGroupsSequence");
        }
        slice_header base = h;
        frame_groups shared;
        with_item(ds, shared_tag,
                  [&](const gdcm::DataSet &item) { read_groups(item, sf, "", &base, &shared); });
        for (int64_t f = 0; f < h.frames; ++f) {
            slice_header frame = base;
            frame.frame = f;
            frame_groups seen = shared;
            read_groups(per_frame->GetItem(static_cast<size_t>(f) + 1).GetNestedDataSet(), sf,
                        " in frame " + std::to_string(f + 1), &frame, &seen);
            if (!seen.origin) return unplaced("has no PlanePositionSequence" + frame_name(f));
            if (!seen.cosines) return unplaced("has no PlaneOrientationSequence" + frame_name(f));
            if (!seen.spacing)
                return unplaced("has no PixelSpacing (PixelMeasuresSequence)" + frame_name(f));
            if (!seen.spacing_error.empty()) return unplaced(seen.spacing_error);
            std::string stack = h.stack;
            auto add = [&](const std::string &what) {
                stack += (stack.empty() ? "" : ", ") + what;
            };
            if (!seen.stack_id.empty()) add("stack " + seen.stack_id);
            if (!seen.echo.empty()) add("echo time " + seen.echo + " ms");
            if (!seen.temporal.empty()) add("temporal position " + seen.temporal);
            frame.stack = stack;
            frames.push_back(frame);
        }
        return frames;
    }
    // Otherwise the frames are planes of one orientation, stepped along its normal.
    const dvec3 normal = cross(to_dvec3(h.cosines), to_dvec3(h.cosines + 3));
    std::vector<double> offsets;
    const std::string grid = text(0x3004, 0x000c);
    const std::string between = text(0x0018, 0x0088);
    if (!grid.empty()) {
        offsets = numbers(grid);
        if (static_cast<int64_t>(offsets.size()) != h.frames) {
            return unplaced("has " + std::to_string(h.frames) +
                            " frames but GridFrameOffsetVector '" + grid +
                            "' does not give one offset each");
        }
        // Offsets are relative when the first is 0, and otherwise absolute
        // along the normal: relative to the first either way.
        const double first = offsets.front();
        for (double &o : offsets) o -= first;
    } else if (!between.empty()) {
        const std::vector<double> v = numbers(between);
        if (v.size() != 1 || !(v[0] > 0) || !std::isfinite(v[0]))
            return unplaced("has SpacingBetweenSlices '" + between +
                            "', which is not a size above 0 mm");
        for (int64_t f = 0; f < h.frames; ++f) offsets.push_back(static_cast<double>(f) * v[0]);
    } else {
        return unplaced("holds " + std::to_string(h.frames) +
                        " frames without their positions (no PerFrameFunctionalGroupsSequence, "
                        "GridFrameOffsetVector or SpacingBetweenSlices): they cannot be placed");
    }
    for (int64_t f = 0; f < h.frames; ++f) {
        if (!std::isfinite(offsets[f]))
            return unplaced("has GridFrameOffsetVector '" + grid + "', which is not numbers");
        slice_header frame = h;
        frame.frame = f;
        const dvec3 at = to_dvec3(h.origin) + normal * offsets[f];
        for (int c = 0; c < 3; ++c) frame.origin[c] = at[c];
        frames.push_back(frame);
    }
    return frames;
}

slice_header read_file_header(const std::string &path, std::vector<slice_header> *images) {
    slice_header h;
    gdcm::Reader r;
    r.SetFileName(path.c_str());
    if (!r.ReadUpToTag(kPixelData, {kPixelData})) {
        h.unreadable = true;
        h.error = "is not readable as DICOM";
        return h;
    }
    const gdcm::File &file = r.GetFile();
    const gdcm::DataSet &ds = file.GetDataSet();
    gdcm::StringFilter sf;
    sf.SetFile(file);
    auto text = [&](uint16_t g, uint16_t e) { return text_of(ds, sf, g, e); };
    // GDCM gives null for what it does not know; an empty string here.
    auto known = [](const char *value) { return value ? trimmed(value) : std::string(); };
    h.syntax = known(file.GetHeader().GetDataSetTransferSyntax().GetString());
    h.series_uid = text(0x0020, 0x000e);
    h.modality = text(0x0008, 0x0060);
    h.description = text(0x0008, 0x103e);
    h.sop_class = text(0x0008, 0x0016);
    if (h.sop_class.empty()) h.sop_class = trimmed(file.GetHeader().GetMediaStorageAsString());
    h.series_number = std::atoll(text(0x0020, 0x0011).c_str());
    const std::string echo = text(0x0018, 0x0086), phase = text(0x0020, 0x0100),
                      trigger = text(0x0018, 0x1060);
    if (!echo.empty()) h.stack += "echo " + echo;
    if (!phase.empty()) h.stack += (h.stack.empty() ? "" : ", ") + std::string("phase ") + phase;
    if (!trigger.empty())
        h.stack += (h.stack.empty() ? "" : ", ") + std::string("trigger time ") + trigger;
    h.units = h.modality == "CT" ? "HU" : h.modality == "RTDOSE" ? text(0x3004, 0x0002) : "";
    h.thickness = std::atof(text(0x0018, 0x0050).c_str());
    if (!ds.FindDataElement(gdcm::Tag(0x0028, 0x0010))) return h;  // no Rows: not an image

    const bool big = h.syntax == "1.2.840.10008.1.2.2";
    const bool implicit = h.syntax == "1.2.840.10008.1.2";
    const std::vector<unsigned int> dims = gdcm::ImageHelper::GetDimensionsValue(file);
    h.columns = dims.size() > 0 ? dims[0] : 0;
    h.rows = dims.size() > 1 ? dims[1] : 0;
    h.frames = dims.size() > 2 ? std::max(1u, dims[2]) : 1;
    const std::string frames = text(0x0028, 0x0008);
    if (!frames.empty()) h.frames = std::max<int64_t>(1, std::atoll(frames.c_str()));
    const gdcm::PixelFormat pf = gdcm::ImageHelper::GetPixelFormatValue(file);
    h.samples = pf.GetSamplesPerPixel();
    h.bits_allocated = pf.GetBitsAllocated();
    h.bits_stored = pf.GetBitsStored();
    const std::string padding = text(0x0028, 0x0120);
    if (!padding.empty()) {
        h.has_padding = 1;
        h.padding = std::atoll(padding.c_str());
    }
    // GDCM's pixel format puts HighBit at BitsStored - 1 whatever the file says.
    const std::string high_bit = text(0x0028, 0x0102);
    h.high_bit = high_bit.empty() ? h.bits_stored - 1 : std::atoll(high_bit.c_str());
    h.is_signed = pf.GetPixelRepresentation();
    h.photometric = known(gdcm::PhotometricInterpretation::GetPIString(
        gdcm::ImageHelper::GetPhotometricInterpretationValue(file)));
    const std::vector<double> origin = gdcm::ImageHelper::GetOriginValue(file);
    const std::vector<double> cosines = gdcm::ImageHelper::GetDirectionCosinesValue(file);
    const std::vector<double> spacing = gdcm::ImageHelper::GetSpacingValue(file);
    for (int a = 0; a < 3; ++a) {
        if (origin.size() > static_cast<size_t>(a)) h.origin[a] = origin[a];
        if (spacing.size() > static_cast<size_t>(a)) h.spacing[a] = spacing[a];
    }
    for (int a = 0; a < 6 && cosines.size() == 6; ++a) h.cosines[a] = cosines[a];
    const std::vector<double> rescale = gdcm::ImageHelper::GetRescaleInterceptSlopeValue(file);
    if (rescale.size() == 2) {
        h.inter = rescale[0];
        h.slope = rescale[1];
    }

    // Sizes are checked here, before anything allocates them.
    // Counted in bits, wide enough for any header's claims, then held to what
    // a file can have.
    const unsigned __int128 claimed = static_cast<unsigned __int128>(h.columns) *
                                      static_cast<uint64_t>(h.rows) *
                                      static_cast<uint64_t>(std::min<int64_t>(h.frames, INT_MAX)) *
                                      static_cast<uint64_t>(std::max<int64_t>(1, h.samples)) *
                                      static_cast<uint64_t>(h.bits_allocated);
    const int64_t bits = claimed > static_cast<unsigned __int128>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<int64_t>(claimed);
    bool present = false;
    if (h.syntax != kDeflated) {
        h.error = check_pixel_lengths(path, static_cast<int64_t>(r.GetStreamCurrentPosition()), big,
                                      implicit, bits / 8 + (bits % 8 != 0), &present);
    }
    if (!present && h.syntax != kDeflated) {
        // GDCM reads a file whose encoding is not the one it declares by
        // trying others, and then loses where it stopped: only reading it
        // whole tells whether it has pixel data.
        gdcm::Reader whole;
        whole.SetFileName(path.c_str());
        present = whole.Read() && whole.GetFile().GetDataSet().FindDataElement(kPixelData);
    }
    h.image = present || h.syntax == kDeflated;
    // GDCM makes 1 mm of a spacing it cannot use; a user must hear of it.
    const std::string pixel_spacing = text(0x0028, 0x0030);
    if (!pixel_spacing.empty()) {
        double xy[2];
        const std::string why = pixel_spacing_of(pixel_spacing, "", xy);
        if (h.error.empty()) h.error = why;
    }
    *images = split_frames(ds, sf, file_size(path), h);
    return h;
}

std::vector<slice_header> read_header(const std::string &path) {
    std::vector<slice_header> frames;
    const slice_header h = read_file_header(path, &frames);
    if (frames.empty()) frames.push_back(h);
    return frames;
}

// Reads every header in a child process, one record of its images per file;
// a file that the reader dies on is marked unreadable, and a new child goes on
// with the files after it.
std::vector<slice_header> read_headers(const std::vector<std::string> &files) {
    // A header needs a few MB beside its largest element, which no file holds
    // more of than its size: a damaged length is refused at once, not paid for.
    int64_t largest = 0;
    for (const std::string &f : files) largest = std::max(largest, file_size(f));
    const std::size_t budget = kHeaderWork + 2 * static_cast<std::size_t>(largest);
    // The files in groups of at least 16, one child each, side by side; a
    // group whose child dies goes on in a new child from the file after the
    // one it died on.
    const size_t groups =
        std::clamp<size_t>(available_cores(), 1, std::max<size_t>(1, files.size() / 16));
    std::vector<size_t> next(groups), end(groups);
    for (size_t g = 0; g < groups; ++g) {
        next[g] = files.size() * g / groups;
        end[g] = files.size() * (g + 1) / groups;
    }
    std::vector<std::vector<slice_header>> found(groups);
    for (;;) {
        std::vector<size_t> going;
        for (size_t g = 0; g < groups; ++g) {
            if (next[g] < end[g]) going.push_back(g);
        }
        if (going.empty()) break;
        std::vector<std::function<void(int)>> works;
        size_t most = 0;
        for (size_t g : going) {
            most = std::max(most, end[g] - next[g]);
            works.push_back([&, from = next[g], to = end[g]](int fd) {
                silence_gdcm();
                for (size_t i = from; i < to; ++i) {
                    std::vector<slice_header> images = read_header(files[i]);
                    std::string record;
                    put(&record, static_cast<int64_t>(images.size()));
                    for (slice_header &h : images) {
                        h.file = static_cast<int64_t>(i);
                        auto io = [&](auto &v) { put(&record, v); };
                        fields(io, h);
                    }
                    const uint32_t n = static_cast<uint32_t>(record.size());
                    if (!write_all(
                            fd, std::string(reinterpret_cast<const char *>(&n), sizeof n) + record))
                        return;
                }
            });
        }
        const std::vector<isolated_result> runs =
            run_isolated(works, budget, kHeaderSeconds + kHeaderSecondsPerFile * double(most));
        for (size_t w = 0; w < going.size(); ++w) {
            const size_t g = going[w];
            const isolated_result &run = runs[w];
            size_t &done = next[g];
            reader in{run.output};
            while (in.ok && done < end[g]) {
                uint32_t n = 0;
                if (!in.take(&n, sizeof n) || run.output.size() - in.at < n) break;
                const std::size_t stop = in.at + n;
                int64_t count = 0;
                in.get(&count);
                std::vector<slice_header> images;
                for (int64_t k = 0; in.ok && k < count && in.at < stop; ++k) {
                    slice_header h;
                    auto io = [&](auto &v) { in.get(&v); };
                    fields(io, h);
                    h.path = files[done];
                    images.push_back(h);
                }
                if (!in.ok || in.at != stop || static_cast<int64_t>(images.size()) != count) break;
                found[g].insert(found[g].end(), images.begin(), images.end());
                ++done;
            }
            if (done < end[g]) {
                // The file after the last complete record is the one it died on.
                slice_header dead;
                dead.path = files[done];
                dead.file = static_cast<int64_t>(done);
                dead.unreadable = true;
                dead.error = run.death.empty() ? "has a damaged header"
                                               : "made the DICOM reader stop: it " + run.death;
                found[g].push_back(dead);
                ++done;
            }
        }
    }
    std::vector<slice_header> headers;
    for (const std::vector<slice_header> &group : found)
        headers.insert(headers.end(), group.begin(), group.end());
    return headers;
}

// ---- series, stacks and slice order ---------------------------------------

struct stack {
    std::string modality, description, stack;
    int64_t series_number = 0;
    std::vector<slice_header> slices;
    int64_t voxels() const {
        int64_t n = 0;
        for (const slice_header &s : slices) n += s.columns * s.rows;
        return n;
    }
};

std::string describe(const stack &s, size_t number) {
    const slice_header &f = s.slices.front();
    std::string line = "  series " + std::to_string(number) + ": " +
                       (s.modality.empty() ? std::string("?") : s.modality) + ", '" +
                       s.description + "'";
    if (!s.stack.empty()) line += ", " + s.stack;
    const size_t frames = s.slices.size();
    line += ", " + std::to_string(frames) + (frames == 1 ? " slice" : " slices") + ", " +
            std::to_string(f.columns) + " x " + std::to_string(f.rows);
    return line;
}

// An image by name: its file, and its frame when the file has several.
std::string label(const slice_header &h) {
    const std::string number = std::to_string(h.frame + 1);
    return (h.tiles > 0    ? "slice " + number + " of mosaic '"
            : h.frames > 1 ? "frame " + number + " of '"
                           : std::string("'")) +
           h.path + "'";
}

// The normal of a slice: the cross product of its row and column cosines.
dvec3 slice_normal(const slice_header &h) {
    return cross(to_dvec3(h.cosines), to_dvec3(h.cosines + 3));
}

// Refuses what cannot be shown as one scalar volume, with the reason.
void check_kind(const slice_header &h) {
    const std::string name = "'" + h.path + "'";
    if (h.sop_class == kSegmentation || h.bits_allocated == 1) {
        refuse(name +
               " is a segmentation (SEG): its frames are labels without the geometry of a "
               "scan; open the scan it was drawn on");
    }
    const bool colour =
        h.samples != 1 || (h.photometric != "MONOCHROME1" && h.photometric != "MONOCHROME2");
    const std::string photometric = h.photometric.empty() ? "?" : h.photometric;
    if (h.sop_class.rfind(kSecondaryCapturePrefix, 0) == 0) {
        refuse(name + " is a secondary capture" +
               (colour ? " and a colour image (" + photometric + ")" : std::string()) +
               ", a picture of a screen or a film: it has no patient geometry to build a volume "
               "from");
    }
    if (colour) {
        refuse(name + " is a colour image (" + photometric +
               "): only greyscale scans have one value per voxel");
    }
    if (h.syntax == kDeflated)
        refuse(name + " uses the deflated transfer syntax, which is not read");
    if (h.bits_allocated != 8 && h.bits_allocated != 16 && h.bits_allocated != 32)
        refuse(name + " has " + std::to_string(h.bits_allocated) +
               "-bit samples, which are not read");
    if (h.bits_stored < 1 || h.high_bit + 1 < h.bits_stored || h.high_bit >= h.bits_allocated) {
        refuse(name + " has HighBit " + std::to_string(h.high_bit) + " with BitsStored " +
               std::to_string(h.bits_stored) + " in " + std::to_string(h.bits_allocated) +
               "-bit samples: its stored bits do not fit");
    }
    if (h.columns < 1 || h.rows < 1) refuse(name + " has no pixels");
}

bool same_orientation(const slice_header &a, const slice_header &b) {
    for (int i = 0; i < 6; ++i) {
        if (std::fabs(a.cosines[i] - b.cosines[i]) > tolerance::same_direction) return false;
    }
    return true;
}

// Positions nearer than this, in mm, are one: a small part of the pixel spacing.
double same_place_mm(const slice_header &h) {
    return tolerance::same_place * std::min(h.spacing[0], h.spacing[1]);
}

// Leaves out, with a note, the images whose orientation differs from the one
// most of the stack's images share: a localizer (scout) in a series.  Without
// such a majority nothing is left out, and the orientations are refused after.
void skip_localizers(std::vector<slice_header> *v, std::vector<std::string> *notes) {
    size_t best = 0, most = 0;
    for (size_t i = 0; i < v->size(); ++i) {
        const size_t n = std::count_if(v->begin(), v->end(), [&](const slice_header &h) {
            return same_orientation(h, (*v)[i]);
        });
        if (n > most) best = i, most = n;
    }
    if (2 * most <= v->size()) return;
    const slice_header usual = (*v)[best];
    std::vector<slice_header> kept;
    for (const slice_header &h : *v) {
        if (same_orientation(h, usual)) {
            kept.push_back(h);
        } else {
            notes->push_back(
                "skipped " + label(h) +
                ": a localizer (its orientation is not the one most of its series has)");
        }
    }
    v->swap(kept);
}

// Sorts the slices of one stack along their normal and checks that they make
// one regular volume; returns the distance between slices.
double order_slices(stack *s, std::vector<std::string> *notes) {
    std::vector<slice_header> &v = s->slices;
    skip_localizers(&v, notes);
    const slice_header &first = v.front();
    const dvec3 normal = slice_normal(first);
    // The odd slice out is named against the size most slices have.
    std::map<std::pair<int64_t, int64_t>, size_t> sizes;
    for (const slice_header &h : v) ++sizes[{h.columns, h.rows}];
    const auto usual = std::max_element(sizes.begin(), sizes.end(), [](auto &a, auto &b) {
                           return a.second < b.second;
                       })->first;
    for (slice_header &h : v) {
        if (h.columns != usual.first || h.rows != usual.second) {
            refuse(label(h) + " has " + std::to_string(h.columns) + " x " + std::to_string(h.rows) +
                   " pixels where the series has " + std::to_string(usual.first) + " x " +
                   std::to_string(usual.second));
        }
        if (!same_orientation(h, first))
            refuse(label(h) + " has another orientation than the rest of its series");
        for (int a = 0; a < 2; ++a) {
            if (std::fabs(h.spacing[a] - first.spacing[a]) >
                tolerance::same_place * first.spacing[a])
                refuse(label(h) + " has another pixel spacing than the rest of its series");
        }
        h.position = dot(to_dvec3(h.origin), normal);
    }
    std::stable_sort(v.begin(), v.end(), [](const slice_header &a, const slice_header &b) {
        return a.position < b.position;
    });
    if (v.size() == 1) {
        // One plane: its depth is its thickness, where it has one.
        const double z = first.thickness > 0 ? first.thickness : first.spacing[2];
        return z > 0 && std::isfinite(z) ? z : 1;
    }
    for (size_t i = 1; i < v.size(); ++i) {
        if (std::fabs(v[i].position - v[i - 1].position) <= same_place_mm(first)) {
            refuse(label(v[i - 1]) + " and " + label(v[i]) +
                   " lie at the same position in one series; give a series that has one image "
                   "per position");
        }
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < v.size(); ++i) gaps.push_back(v[i].position - v[i - 1].position);
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double step = sorted[sorted.size() / 2];
    for (size_t i = 1; i < v.size(); ++i) {
        const double gap = gaps[i - 1];
        char text[160];
        // A tilted gantry steps the slices off their normal: the volume would be sheared.
        const dvec3 along = to_dvec3(v[i].origin) - to_dvec3(v[i - 1].origin) - normal * gap;
        if (length(along) > tolerance::even_gap * std::fabs(gap)) {
            refuse(label(v[i]) +
                   " does not lie along the slice normal from the slice before it (a tilted "
                   "gantry?): the volume would be sheared");
        }
        if (std::fabs(gap - step) <= tolerance::even_gap * step) continue;
        const double ratio = gap / step;
        if (ratio > 1.5 && std::fabs(ratio - std::round(ratio)) < 0.1) {
            std::snprintf(text, sizeof text, "%.3g mm where the others are %.3g mm", gap, step);
            refuse("a slice is missing before " + label(v[i]) + ": the gap to " + label(v[i - 1]) +
                   " is " + text);
        }
        std::snprintf(text, sizeof text, "%.3g mm where most are %.3g mm", gap, step);
        notes->push_back("uneven gap before " + label(v[i]) + ": " + text +
                         "; the volume takes every gap as the usual one");
    }
    if (first.thickness > 0 && std::fabs(first.thickness - step) > tolerance::even_gap * step) {
        char text[120];
        std::snprintf(text, sizeof text, "%.3g mm apart; their thickness is %.3g mm", step,
                      first.thickness);
        notes->push_back(std::string("the slices are ") + text + " (the distance is used)");
    }
    return step;
}

// ---- the second pass: decoding, in a child process ------------------------

// One file to decode and where its frames go: frame `frames[n].first` becomes
// plane `frames[n].second` of the volume.
struct decode_job {
    const slice_header *file;
    std::vector<std::pair<int64_t, int64_t>> frames;
};

// Decodes the ordered slices into `out`, each file once; returns an error
// naming the file, or "".
std::string decode(const std::vector<slice_header> &slices, int64_t slice_bytes, unsigned char *out,
                   size_t shared) {
    std::vector<decode_job> jobs;
    std::map<int64_t, size_t> job_of;
    int64_t most_frames = 1;
    for (size_t k = 0; k < slices.size(); ++k) {
        auto [it, added] = job_of.emplace(slices[k].file, jobs.size());
        if (added) jobs.push_back({&slices[k], {}});
        jobs[it->second].frames.emplace_back(slices[k].frame, static_cast<int64_t>(k));
        most_frames =
            std::max(most_frames, std::max(slices[k].frames, slices[k].tiles * slices[k].tiles));
    }
    // The files in groups, one child process each, decoding side by side: each
    // writes its planes at their places in the shared memory.
    const size_t groups = std::clamp<size_t>(available_cores(), 1, jobs.size());
    auto group = [&](size_t g) {
        return std::make_pair(jobs.size() * g / groups, jobs.size() * (g + 1) / groups);
    };
    std::vector<std::function<void(int)>> works;
    for (size_t g = 0; g < groups; ++g) {
        const auto [first, last] = group(g);
        works.push_back([&, first = first, last = last](int fd) {
            silence_gdcm();
            std::vector<char> whole;
            for (size_t j = first; j < last; ++j) {
                const decode_job &job = jobs[j];
                const slice_header &h = *job.file;
                gdcm::ImageReader r;
                r.SetFileName(h.path.c_str());
                std::string status = "ok";
                if (!r.Read()) {
                    status = "cannot decode its pixel data";
                } else {
                    gdcm::Image &image = r.GetImage();
                    // GDCM keeps the bits below BitsStored whatever HighBit says;
                    // stored bits that end higher must come out whole, and are
                    // cleaned here afterwards.
                    if (h.high_bit != h.bits_stored - 1) {
                        gdcm::PixelFormat pf = image.GetPixelFormat();
                        pf.SetBitsStored(pf.GetBitsAllocated());
                        pf.SetHighBit(pf.GetBitsAllocated() - 1);
                        image.SetPixelFormat(pf);
                    }
                    const int64_t want = slice_bytes * (h.tiles > 0 ? h.tiles * h.tiles : h.frames);
                    const bool direct = h.frames == 1 && h.tiles == 0;
                    if (!direct) whole.resize(static_cast<size_t>(want));
                    char *into = direct ? reinterpret_cast<char *>(out) +
                                              job.frames.front().second * slice_bytes
                                        : whole.data();
                    if (static_cast<int64_t>(image.GetBufferLength()) != want) {
                        status = "decodes to " + std::to_string(image.GetBufferLength()) +
                                 " bytes where its size needs " + std::to_string(want);
                    } else if (!image.GetBuffer(into)) {
                        status = "cannot decode its pixel data";
                    } else if (h.tiles > 0) {
                        // Tile t lies in row t / tiles and column t % tiles of the sheet.
                        const int64_t row_bytes = slice_bytes / h.rows;
                        for (const auto &[tile, k] : job.frames) {
                            const int64_t top = tile / h.tiles * h.rows,
                                          left = tile % h.tiles * row_bytes;
                            for (int64_t y = 0; y < h.rows; ++y) {
                                std::memcpy(out + k * slice_bytes + y * row_bytes,
                                            whole.data() + (top + y) * row_bytes * h.tiles + left,
                                            static_cast<size_t>(row_bytes));
                            }
                        }
                    } else if (!direct) {
                        for (const auto &[frame, k] : job.frames) {
                            std::memcpy(out + k * slice_bytes, whole.data() + frame * slice_bytes,
                                        static_cast<size_t>(slice_bytes));
                        }
                    }
                }
                std::string record;
                put(&record, status);
                if (!write_all(fd, record)) return;
            }
        });
    }
    const std::vector<isolated_result> runs = run_isolated(
        works, kHeaderMemory + static_cast<size_t>(slice_bytes) * 3 * most_frames + shared);
    // The first failure in slice order is the one said.
    for (size_t g = 0; g < groups; ++g) {
        const isolated_result &run = runs[g];
        reader in{run.output};
        const auto [first, last] = group(g);
        for (size_t j = first; j < last; ++j) {
            const std::string &path = jobs[j].file->path;
            std::string status;
            in.get(&status);
            if (!in.ok) {
                return "cannot read DICOM file '" + path + "': " +
                       (run.death.empty() ? "decoding stopped" : "decoding it " + run.death);
            }
            if (status != "ok") return "cannot read DICOM file '" + path + "': " + status;
        }
    }
    return "";
}

// Keeps the stored bits of each sample, which end at HighBit (PS3.5 8.1.1:
// `shift` = HighBit + 1 - BitsStored bits lie below them), and extends the
// sign of signed ones.
template <class T>
void clean_bits(unsigned char *data, int64_t count, int stored, int shift, bool is_signed) {
    using U = std::make_unsigned_t<T>;
    constexpr int kBits = 8 * sizeof(T);
    if (stored <= 0 || stored + shift > kBits || (stored == kBits && shift == 0)) return;
    const U mask = static_cast<U>(stored == kBits ? ~U(0) : (U(1) << stored) - 1),
            sign = static_cast<U>(U(1) << (stored - 1));
    for (int64_t i = 0; i < count; ++i) {
        U v;
        std::memcpy(&v, data + i * sizeof(T), sizeof v);
        v = static_cast<U>((v >> shift) & mask);
        if (is_signed && (v & sign)) v = static_cast<U>(v | ~mask);
        std::memcpy(data + i * sizeof(T), &v, sizeof v);
    }
}

// The images among the headers, grouped by series (files without a series
// UID are each their own), in the order met.  Counts what is left out:
// unreadable files (the first named in `skipped_note`) and files without
// pixel data.
std::vector<stack> group_series(std::vector<slice_header> &headers, const std::string &name,
                                std::string *skipped_note) {
    std::vector<stack> series;
    std::map<std::string, size_t> index;
    int64_t not_images = 0, unreadable = 0;
    std::string first_unreadable;
    for (slice_header &h : headers) {
        // One file that is not DICOM after all does not spoil a folder; alone, it fails.
        if (h.unreadable) {
            if (headers.size() == 1)
                refuse("cannot read DICOM file '" + h.path + "': it " + h.error);
            if (unreadable++ == 0) first_unreadable = h.path + "' " + h.error;
            continue;
        }
        if (!h.image) {
            ++not_images;
            continue;
        }
        auto [it, added] =
            index.emplace(h.series_uid.empty() ? h.path : h.series_uid, series.size());
        if (added) {
            series.emplace_back();
            series.back().modality = h.modality;
            series.back().description = h.description;
            series.back().series_number = h.series_number;
        }
        series[it->second].slices.push_back(h);
    }
    if (series.empty()) {
        refuse("'" + name + "' holds no DICOM images (" + std::to_string(not_images) +
               " DICOM file(s) without pixel data)");
    }
    if (unreadable > 0) {
        *skipped_note = "skipped " + std::to_string(unreadable) +
                        " file(s) that look like DICOM but cannot be read, such as '" +
                        first_unreadable;
    }
    return series;
}

// A series whose images share positions (echoes, phases) split into stacks by
// echo and temporal position, and only such a series; ordered by series number.
std::vector<stack> split_stacks(const std::vector<stack> &series) {
    std::vector<stack> stacks;
    for (const stack &g : series) {
        const dvec3 normal = slice_normal(g.slices.front());
        std::vector<double> at;
        for (const slice_header &h : g.slices) at.push_back(dot(to_dvec3(h.origin), normal));
        std::sort(at.begin(), at.end());
        const double same = same_place_mm(g.slices.front());
        if (std::adjacent_find(at.begin(), at.end(),
                               [&](double a, double b) { return b - a <= same; }) == at.end()) {
            stacks.push_back(g);
            continue;
        }
        std::map<std::string, size_t> by_stack;
        for (const slice_header &h : g.slices) {
            auto [it, added] = by_stack.emplace(h.stack, stacks.size());
            if (added) {
                stacks.push_back(g);
                stacks.back().slices.clear();
                stacks.back().stack = h.stack;
            }
            stacks[it->second].slices.push_back(h);
        }
    }
    std::stable_sort(stacks.begin(), stacks.end(), [](const stack &a, const stack &b) {
        return a.series_number < b.series_number;
    });
    return stacks;
}

// The stack to read: the one --series names, else the largest; several are
// listed first.
// The stacks to try, in turn: the one --series names, or all by size, the
// largest first; several are listed first.
std::vector<size_t> stack_candidates(const std::vector<stack> &stacks, const dicom_options &options,
                                     const std::string &name,
                                     const std::function<void(const std::string &)> &say) {
    if (stacks.size() == 1) {
        if (options.series > 1) {
            refuse("--series " + std::to_string(options.series) + " is not in the list: '" + name +
                   "' has one series");
        }
        return {0};
    }
    say("several series:");
    for (size_t i = 0; i < stacks.size(); ++i) say(describe(stacks[i], i + 1));
    if (options.series > 0) {
        if (static_cast<size_t>(options.series) > stacks.size()) {
            refuse("--series " + std::to_string(options.series) + " is not in the list: '" + name +
                   "' has " + std::to_string(stacks.size()) + " series");
        }
        return {static_cast<size_t>(options.series) - 1};
    }
    std::vector<size_t> order(stacks.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return stacks[a].voxels() > stacks[b].voxels(); });
    return order;
}

// Refuses a stack that cannot be read as one volume, with the reason; sorts it
// and returns the distance between its slices.
double check_stack(stack *s, std::vector<std::string> *notes) {
    // What a file is comes first: a colour image is refused for its colour,
    // not for a length its colour explains.
    for (const slice_header &h : s->slices) {
        check_kind(h);
        if (!h.error.empty()) refuse("cannot read DICOM file '" + h.path + "': it " + h.error);
    }
    return order_slices(s, notes);
}

// The samples of the ordered stack, decoded in a child process, with only
// their stored bits kept.
void decode_samples(const stack &s, const std::string &name,
                    const std::function<void(const std::string &)> &say, scan_image *out) {
    const slice_header &first = s.slices.front();
    const int64_t depth = static_cast<int64_t>(s.slices.size());
    const int64_t dims[3] = {first.columns, first.rows, depth};
    check_volume_size(name, dims);
    const bool is_signed = first.is_signed != 0;
    switch (first.bits_allocated) {
        case 8:
            out->type = is_signed ? sample_type::i8 : sample_type::u8;
            break;
        case 16:
            out->type = is_signed ? sample_type::i16 : sample_type::u16;
            break;
        default:
            out->type = is_signed ? sample_type::i32 : sample_type::u32;
            break;
    }
    const int bpv = sample_bytes(out->type);
    const int64_t slice_bytes = first.columns * first.rows * bpv;
    std::copy(dims, dims + 3, out->dims);
    say("decoding " + std::to_string(depth) + " slice(s) of " + std::to_string(first.columns) +
        " x " + std::to_string(first.rows) + ", " + std::to_string(first.bits_stored) + "-bit " +
        (is_signed ? "signed" : "unsigned"));

    // The decoded samples, a reordered copy and the bytes they become.
    check_memory(name, 2 * slice_bytes * depth + first.columns * first.rows * depth);
    // The children decode straight into the samples: memory shared with them.
    allocate_or_refuse(static_cast<size_t>(slice_bytes * depth), name, [&] {
        out->bytes = byte_buffer(byte_buffer::allocator_type(kSharedWithChildren));
        out->bytes.resize(static_cast<size_t>(slice_bytes * depth));
    });
    const std::string error = decode(s.slices, slice_bytes, out->bytes.data(), out->bytes.size());
    if (!error.empty()) refuse(error);
    phase_done("decode");
    // One pass on every core, where there is one to make: the halves of
    // 32-bit big-endian samples put back, and the stored bits cleaned.
    const int64_t count = first.columns * first.rows * depth;
    unsigned char *bytes = out->bytes.data();
    // GDCM swaps big-endian data in 16-bit units whatever the sample size, so
    // 32-bit samples come out with their halves exchanged.
    const bool halves = bpv == 4 && first.syntax == "1.2.840.10008.1.2.2";
    const int stored = int(first.bits_stored), shift = int(first.high_bit + 1 - first.bits_stored);
    const bool whole = stored == 8 * bpv && shift == 0;
    if (!halves && whole) return;
    for_slabs(count, [&](int64_t from, int64_t to, int64_t) {
        unsigned char *at = bytes + from * bpv;
        const int64_t n = to - from;
        if (halves) {
            for (int64_t i = 0; i < n; ++i) {
                uint32_t v;
                std::memcpy(&v, at + 4 * i, 4);
                v = v << 16 | v >> 16;
                std::memcpy(at + 4 * i, &v, 4);
            }
        }
        switch (bpv) {
            case 1:
                clean_bits<int8_t>(at, n, stored, shift, is_signed);
                break;
            case 2:
                clean_bits<int16_t>(at, n, stored, shift, is_signed);
                break;
            default:
                clean_bits<int32_t>(at, n, stored, shift, is_signed);
        }
    });
}

// One rescale for the volume; slices with their own become 32-bit floats.
void rescale(const stack &s, scan_image *out) {
    const slice_header &first = s.slices.front();
    bool same_rescale = true;
    for (const slice_header &h : s.slices)
        same_rescale = same_rescale && h.slope == first.slope && h.inter == first.inter;
    if (same_rescale) {
        out->slope = first.slope;
        out->inter = first.inter;
        out->has_padding = first.has_padding != 0;
        out->padding = first.padding;
        return;
    }
    const int bpv = sample_bytes(out->type);
    const int64_t count = out->dims[0] * out->dims[1] * out->dims[2];
    byte_buffer values(static_cast<size_t>(count) * sizeof(float));
    int64_t at = 0;
    for (const slice_header &h : s.slices) {
        scan_image part;
        part.type = out->type;
        part.dims[0] = first.columns * first.rows;
        part.dims[1] = part.dims[2] = 1;
        part.slope = h.slope;
        part.inter = h.inter;
        part.bytes.assign(out->bytes.begin() + at * bpv,
                          out->bytes.begin() + (at + part.dims[0]) * bpv);
        for_each_value(part, [&](int64_t i, double v) {
            const float f = static_cast<float>(v);
            std::memcpy(values.data() + (at + i) * sizeof f, &f, sizeof f);
        });
        at += part.dims[0];
    }
    out->bytes.swap(values);
    out->type = sample_type::f32;
}

// Where the voxels lie, in RAS millimetres, from the first slice and the
// distance between slices.
void place(const slice_header &first, double step, scan_image *out) {
    // Patient coordinates are LPS; ours are RAS: x and y change sign.
    const double lps_to_ras[3] = {-1, -1, 1};
    const dvec3 normal = slice_normal(first);
    for (int c = 0; c < 3; ++c) {
        out->axis[0][c] = first.cosines[c] * first.spacing[0] * lps_to_ras[c];
        out->axis[1][c] = first.cosines[3 + c] * first.spacing[1] * lps_to_ras[c];
        out->axis[2][c] = normal[c] * step * lps_to_ras[c];
        out->origin[c] = first.origin[c] * lps_to_ras[c];
    }
    out->oriented = std::fabs(dot(normal, normal) - 1) < 1e-3;
    if (!out->oriented) {
        for (int a = 0; a < 3; ++a) {
            for (int c = 0; c < 3; ++c) out->axis[a][c] = 0;
            out->origin[a] = 0;
        }
        out->axis[0][0] = first.spacing[0];
        out->axis[1][1] = first.spacing[1];
        out->axis[2][2] = step;
    }
}

scan_image read_series(const std::vector<std::string> &inputs, const dicom_options &options) {
    auto say = [&](const std::string &line) {
        if (options.progress) options.progress(line);
    };
    const std::string name = inputs.size() == 1 ? inputs[0] : inputs[0] + " and others";
    search_tally tally;
    const std::vector<std::string> files = dicom_files(inputs, &tally);
    if (files.empty()) {
        if (tally.denied > 0) {
            refuse("'" + name +
                   "' holds no DICOM files that can be read: " + std::to_string(tally.denied) +
                   " could not be read (permission denied), such as '" + tally.first_denied + "'");
        }
        refuse("'" + name + "' holds no DICOM files");
    }
    say("reading DICOM: " + std::to_string(files.size()) + " file(s) in '" + name + "'" +
        tally.text());
    phase_done("find the DICOM files");

    std::vector<slice_header> headers = read_headers(files);
    phase_done("DICOM headers");
    std::string skipped_note;
    std::vector<stack> stacks = split_stacks(group_series(headers, name, &skipped_note));
    const std::vector<size_t> candidates = stack_candidates(stacks, options, name, say);
    if (!skipped_note.empty()) say(skipped_note);
    // The largest series that can be read; the larger ones that cannot are
    // said, with why.  A series asked for by number is read or refused.
    scan_image out;
    size_t chosen = candidates.front();
    double step = 0;
    std::vector<std::string> not_taken;
    for (size_t k = 0; k < candidates.size(); ++k) {
        chosen = candidates[k];
        std::vector<std::string> notes;
        try {
            step = check_stack(&stacks[chosen], &notes);
        } catch (const scan_error &e) {
            if (k + 1 == candidates.size()) {
                if (not_taken.empty()) throw;
                refuse("no series of '" + name + "' can be read: " + not_taken.front());
            }
            not_taken.push_back("series " + std::to_string(chosen + 1) + ": " + e.what());
            continue;
        }
        out.notes = notes;
        break;
    }
    for (const std::string &why : not_taken) say("not taking " + why);
    if (stacks.size() > 1) {
        say("taking series " + std::to_string(chosen + 1) +
            (options.series > 0 ? ""
             : not_taken.empty()
                 ? ", the largest (choose another with --series N)"
                 : ", the largest that can be read (choose another with --series N)"));
    }
    stack &s = stacks[chosen];
    decode_samples(s, name, say, &out);
    phase_done("clean the stored bits");
    rescale(s, &out);
    const slice_header &first = s.slices.front();
    place(first, step, &out);
    out.units = first.units == "GY" ? "Gy" : first.units;
    const std::string which = stacks.size() > 1 ? ", series " + std::to_string(chosen + 1) +
                                                      " of " + std::to_string(stacks.size())
                                                : "";
    out.description = std::string(sample_name(out.type)) + ", DICOM " +
                      (first.modality.empty() ? "" : first.modality + " ") +
                      (first.frames > 1 ? "multi-frame" : "series") + ", " +
                      std::to_string(out.dims[2]) + " slice(s)" + which;
    return out;
}

}  // namespace

// The module's entry point (dicom_module.cpp): what read_dicom_scan returns or
// throws, with the exceptions passed back as values.
extern "C" __attribute__((visibility("default"))) int voxsurf_read_dicom_scan(
    const std::vector<std::string> &inputs, const dicom_options &options, scan_image *out,
    std::string *why) {
    try {
        *out = read_series(inputs, options);
        return kDicomRead;
    } catch (const scan_error &e) {
        *why = e.what();
        return kDicomRefused;
    } catch (const std::bad_alloc &) {
        return kDicomOutOfMemory;
    }
}
