#include "scan/dicom_headers.h"

#include <fcntl.h>
#include <gdcmCSAHeader.h>
#include <gdcmImageHelper.h>
#include <gdcmReader.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "scan/isolated_call.h"
#include "util/dvec3.h"
#include "util/parallel.h"

namespace dicom {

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

namespace {

// The SyngoDT codes of a CSA header's elements and the VR each stands for:
// the pairs GDCM knows, and stops the process on any other.
constexpr struct {
    uint32_t code;
    char vr[3];
} kSyngoTypes[] = {{0, "UN"},  {3, "DS"},  {4, "FD"},  {5, "FL"},  {6, "IS"},  {7, "SL"},
                   {8, "SS"},  {9, "UL"},  {10, "US"}, {16, "CS"}, {19, "LO"}, {20, "LT"},
                   {22, "SH"}, {23, "ST"}, {25, "UI"}, {27, "UT"}};

// What is wrong with a CSA header's bytes that GDCM would stop the process
// on rather than report, or "": an element's VR that is not two letters, a
// SyngoDT that is not its VR's, markers that are not 77 or 205, an item
// count not a multiple of 6, an item whose lengths disagree, or elements
// and items that run past the end.
std::string csa_damage(const char *bytes, size_t size) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    size_t at = 0;
    auto word = [&](size_t where) {
        uint32_t v;
        std::memcpy(&v, p + where, 4);
        return v;
    };
    if (size >= 4 && std::memcmp(p, "SV10", 4) == 0) {
        at = 8;
    } else if (size >= 4 &&
               (std::memcmp(p, "!INT", 4) == 0 || (p[1] == 0 && (p[0] == 0 || p[0] == 6)))) {
        return "";  // zeroed, Interfile or a data set: not read as elements
    }
    if (size < at + 8 || word(at + 4) != 77) return "";  // GDCM refuses it itself
    const uint32_t elements = word(at);
    at += 8;
    auto marker = [](uint32_t v) { return v == 77 || v == 205; };
    for (uint32_t e = 0; e < elements; ++e) {
        const std::string which = "its element " + std::to_string(e + 1);
        if (size - at < 84) return which + " runs past its end";
        const char *vr = reinterpret_cast<const char *>(p + at + 68);
        if (vr[2] != 0) return which + " has no two-letter VR";
        const uint32_t syngo = word(at + 72), items = word(at + 76);
        bool known = false;
        for (const auto &t : kSyngoTypes)
            known = known || (t.code == syngo && std::memcmp(vr, t.vr, 2) == 0);
        if (!known) {
            return which + " has SyngoDT " + std::to_string(syngo) + " for VR " +
                   std::string(vr, 2);
        }
        if (!marker(word(at + 80))) return which + " lacks its marker";
        if (items % 6 != 0)
            return which + " has " + std::to_string(items) + " items, not a multiple of 6";
        at += 84;
        for (uint32_t i = 0; i < items; ++i) {
            if (size - at < 16) return which + " runs past its end";
            const uint32_t length = word(at + 4);
            if (word(at) != length || word(at + 12) != length || !marker(word(at + 8)))
                return which + " has an item whose lengths disagree";
            at += 16;
            if (size - at < length) return which + " runs past its end";
            at += std::min(size - at, size_t(length) + (4 - length % 4) % 4);
        }
    }
    return "";
}

// The parts of `text` between the `sep`s.
std::vector<std::string> split_on(const std::string &text, char sep) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == sep) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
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
    const gdcm::ByteValue *checked = csa_element.GetByteValue();
    const std::string damage = csa_damage(checked->GetPointer(), checked->GetLength());
    if (!damage.empty()) return refused("whose CSA image header is damaged: " + damage);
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
    // The tiles are the acquisition matrix where it fits m to a side; the
    // sheet may be padded beyond them, so otherwise they are the sheet's m-th
    // part, rounded down.
    int64_t columns = h.columns / m, rows = h.rows / m;
    // "128p*128": the phase encoding's count, marked, by the frequency's.
    std::vector<double> matrix;
    for (const std::string &part : split_on(csa_text("AcquisitionMatrixText"), '*')) {
        const std::string digits = part.substr(0, part.find_first_not_of("0123456789"));
        if (!digits.empty() && digits.size() < 7) matrix.push_back(std::stod(digits));
    }
    if (matrix.size() == 2 && matrix[0] == matrix[1] && matrix[0] >= 1 &&
        matrix[0] * double(m) <= double(std::min(h.columns, h.rows)))
        columns = rows = static_cast<int64_t>(matrix[0]);
    if (columns < 1 || rows < 1) {
        return refused("of " + std::to_string(n) + " slices whose sheet of " +
                       std::to_string(h.columns) + " x " + std::to_string(h.rows) +
                       " pixels cannot hold " + std::to_string(m) + " x " + std::to_string(m) +
                       " tiles");
    }
    if (normal.size() != 3 || std::fabs(length(to_dvec3(normal.data())) - 1) > 1e-3)
        return refused("without a SliceNormalVector of length 1 in its CSA header");
    const std::vector<double> between = numbers(text_of(ds, sf, 0x0018, 0x0088));
    if (between.size() != 1 || !(between[0] > 0) || !std::isfinite(between[0]))
        return refused("without a SpacingBetweenSlices above 0 mm: its slices cannot be placed");
    // ImagePositionPatient is the sheet's corner; the first tile lies centred in it.
    const dvec3 first = to_dvec3(h.origin) +
                        to_dvec3(h.cosines) * (h.spacing[0] * double(h.columns - columns) / 2) +
                        to_dvec3(h.cosines + 3) * (h.spacing[1] * double(h.rows - rows) / 2);
    std::vector<slice_header> tiles;
    for (int64_t t = 0; t < n; ++t) {
        slice_header tile = h;
        tile.columns = columns;
        tile.rows = rows;
        tile.tiles = m;
        tile.sheet_columns = h.columns;
        tile.sheet_rows = h.rows;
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
    bool present = false, native = false;
    if (h.syntax != kDeflated) {
        const int64_t value_at = static_cast<int64_t>(r.GetStreamCurrentPosition());
        h.error = check_pixel_lengths(path, value_at, big, implicit, bits / 8 + (bits % 8 != 0),
                                      &present, &native);
        // Little endian, as the samples are held: read as they lie.
        const bool little = implicit || h.syntax == "1.2.840.10008.1.2.1";
        const bool whole_bytes =
            h.bits_allocated == 8 || h.bits_allocated == 16 || h.bits_allocated == 32;
        if (native && little && whole_bytes && h.error.empty()) h.pixel_offset = value_at;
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

}  // namespace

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
    std::vector<bool> retried(groups, false);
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
                    errno = 0;
                    std::vector<slice_header> images = read_header(files[i]);
                    // A file that could not be opened for want of descriptors
                    // or memory says nothing of the file: the reader's open
                    // says so, or a second one does.
                    if (!images.empty() && images.front().unreadable) {
                        int lacking = errno;
                        if (lacking != EMFILE && lacking != ENFILE && lacking != ENOMEM) {
                            const int probe =
                                ::open(files[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                            lacking = probe < 0 ? errno : 0;
                            if (probe >= 0) ::close(probe);
                        }
                        if (lacking == EMFILE || lacking == ENFILE || lacking == ENOMEM)
                            end_child_for(lacking);
                    }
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
            if (done < end[g] && run.outside_cause && !retried[g]) {
                // Nothing is known of the file it was on: read from there once more.
                retried[g] = true;
                continue;
            }
            if (done < end[g] && run.outside_cause) refuse("the DICOM reader " + run.death);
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

}  // namespace dicom
