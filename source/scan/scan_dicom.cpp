#include "scan/scan_dicom.h"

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

// What the first pass learns of a file, without its pixel data.
struct slice_header {
    std::string path;
    std::string error;        // what is wrong with it ("is truncated: ..."); empty when nothing
    bool unreadable = false;  // its header could not be read at all
    bool image = false;       // it has pixel data
    std::string series_uid, modality, description, sop_class, photometric, syntax, units;
    std::string stack;  // echo and temporal position: images of one series that share positions
    int64_t series_number = 0;
    int64_t columns = 0, rows = 0, frames = 0;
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
    io(h.error);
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

slice_header read_header(const std::string &path) {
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
    auto text = [&](uint16_t g, uint16_t e) {
        const gdcm::Tag t(g, e);
        return ds.FindDataElement(t) ? trimmed(sf.ToString(t)) : std::string();
    };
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
    h.image = present || h.syntax == kDeflated;
    // GDCM makes 1 mm of a spacing it cannot use; a user must hear of it.
    const std::string pixel_spacing = text(0x0028, 0x0030);
    if (!pixel_spacing.empty()) {
        const char *p = pixel_spacing.c_str();
        char *end = nullptr;
        const double rows = std::strtod(p, &end);
        const double columns = *end == '\\' ? std::strtod(end + 1, &end) : NAN;
        const bool sizes = rows > 0 && columns > 0 && std::isfinite(rows) && std::isfinite(columns);
        if (!sizes && h.error.empty())
            h.error = "has PixelSpacing '" + pixel_spacing + "', which is not two sizes above 0 mm";
    }
    return h;
}

// Reads every header in a child process; a file that the reader dies on is
// marked unreadable, and a new child goes on with the files after it.
std::vector<slice_header> read_headers(const std::vector<std::string> &files) {
    std::vector<slice_header> headers;
    while (headers.size() < files.size()) {
        const size_t from = headers.size();
        const isolated_result run = run_isolated(
            [&](int fd) {
                silence_gdcm();
                for (size_t i = from; i < files.size(); ++i) {
                    std::string record;
                    slice_header h = read_header(files[i]);
                    auto io = [&](auto &v) { put(&record, v); };
                    fields(io, h);
                    const uint32_t n = static_cast<uint32_t>(record.size());
                    if (!write_all(
                            fd, std::string(reinterpret_cast<const char *>(&n), sizeof n) + record))
                        return;
                }
            },
            kHeaderMemory);
        reader in{run.output};
        while (in.ok && in.at < run.output.size() && headers.size() < files.size()) {
            uint32_t n = 0;
            if (!in.take(&n, sizeof n) || run.output.size() - in.at < n) break;
            slice_header h;
            auto io = [&](auto &v) { in.get(&v); };
            fields(io, h);
            if (!in.ok) break;
            h.path = files[headers.size()];
            headers.push_back(h);
        }
        if (headers.size() < files.size()) {
            // The file after the last complete record is the one it died on.
            slice_header dead;
            dead.path = files[headers.size()];
            dead.unreadable = true;
            dead.error = run.death.empty() ? "has a damaged header"
                                           : "made the DICOM reader stop: it " + run.death;
            headers.push_back(dead);
        }
    }
    return headers;
}

// ---- finding the files ---------------------------------------------------

bool has_signature(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[132];
    in.read(reinterpret_cast<char *>(head), sizeof head);
    return dicom_signature(head, static_cast<size_t>(in.gcount()));
}

bool is_dicomdir_name(const fs::path &p) {
    std::string name = p.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    return name == "DICOMDIR";
}

// Calls f(path) for the regular files under `folder` until it returns false;
// symbolic links to folders are not followed, so a link loop cannot trap the
// search.  Returns the error that ended the search early, if any.
template <class F>
std::error_code each_file_under(const fs::path &folder, F f) {
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && !f(it->path())) break;
    }
    return ec;
}

// The files under `folder` but DICOMDIRs, in path order.
void files_under(const fs::path &folder, std::vector<std::string> *out) {
    std::vector<std::string> found;
    const std::error_code ec = each_file_under(folder, [&](const fs::path &p) {
        if (!is_dicomdir_name(p)) found.push_back(p.string());
        return true;
    });
    if (ec) refuse("cannot search '" + folder.string() + "': " + ec.message());
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
}

std::vector<std::string> dicom_files(const std::vector<std::string> &inputs, int64_t *skipped) {
    std::vector<std::string> candidates;
    for (const std::string &input : inputs) {
        std::error_code ec;
        const fs::file_status st = fs::status(input, ec);
        if (ec) refuse("cannot read '" + input + "': " + ec.message());
        if (fs::is_directory(st)) {
            files_under(input, &candidates);
        } else if (is_dicomdir_name(input)) {
            // A DICOMDIR indexes the files of its own folder.
            const fs::path folder = fs::path(input).parent_path();
            files_under(folder.empty() ? fs::path(".") : folder, &candidates);
        } else {
            candidates.push_back(input);
        }
    }
    std::vector<std::string> files;
    for (const std::string &f : candidates) {
        if (has_signature(f)) {
            files.push_back(f);
        } else if (inputs.size() == 1 && f == inputs[0]) {
            refuse("'" + f + "' is not a DICOM file");
        } else {
            ++*skipped;
        }
    }
    return files;
}

// ---- series, stacks and slice order ---------------------------------------

struct stack {
    std::string modality, description, stack;
    int64_t series_number = 0;
    std::vector<slice_header> slices;
    int64_t voxels() const {
        int64_t n = 0;
        for (const slice_header &s : slices) n += s.columns * s.rows * s.frames;
        return n;
    }
};

std::string describe(const stack &s, size_t number) {
    const slice_header &f = s.slices.front();
    std::string line = "  series " + std::to_string(number) + ": " +
                       (s.modality.empty() ? std::string("?") : s.modality) + ", '" +
                       s.description + "'";
    if (!s.stack.empty()) line += ", " + s.stack;
    int64_t frames = 0;
    for (const slice_header &h : s.slices) frames += h.frames;
    line += ", " + std::to_string(frames) + (frames == 1 ? " slice" : " slices") + ", " +
            std::to_string(f.columns) + " x " + std::to_string(f.rows);
    return line;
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
        if (std::fabs(a.cosines[i] - b.cosines[i]) > 1e-4) return false;
    }
    return true;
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
                "skipped '" + h.path +
                "': a localizer (its orientation is not the one most of its series has)");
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
            refuse("'" + h.path + "' has " + std::to_string(h.columns) + " x " +
                   std::to_string(h.rows) + " pixels where the series has " +
                   std::to_string(usual.first) + " x " + std::to_string(usual.second));
        }
        for (int a = 0; a < 6; ++a) {
            if (std::fabs(h.cosines[a] - first.cosines[a]) > 1e-4)
                refuse("'" + h.path + "' has another orientation than the rest of its series");
        }
        if (std::fabs(h.spacing[0] - first.spacing[0]) > 1e-4 ||
            std::fabs(h.spacing[1] - first.spacing[1]) > 1e-4) {
            refuse("'" + h.path + "' has another pixel spacing than the rest of its series");
        }
        if (h.frames != 1 && v.size() > 1)
            refuse("'" + h.path + "' holds several frames inside a series of single slices");
        h.position = dot(to_dvec3(h.origin), normal);
    }
    std::stable_sort(v.begin(), v.end(), [](const slice_header &a, const slice_header &b) {
        return a.position < b.position;
    });
    if (v.size() == 1) {
        const double z = first.frames > 1      ? first.spacing[2]
                         : first.thickness > 0 ? first.thickness
                                               : first.spacing[2];
        return z > 0 ? z : 1;
    }
    for (size_t i = 1; i < v.size(); ++i) {
        if (std::fabs(v[i].position - v[i - 1].position) < 1e-3) {
            refuse("'" + v[i - 1].path + "' and '" + v[i].path +
                   "' lie at the same position in one series; give a series that has one image "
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
        if (length(along) > 0.01 * std::fabs(gap) + 1e-3) {
            refuse("'" + v[i].path +
                   "' does not lie along the slice normal from the slice before it (a tilted "
                   "gantry?): the volume would be sheared");
        }
        if (std::fabs(gap - step) <= 0.01 * step) continue;
        const double ratio = gap / step;
        if (ratio > 1.5 && std::fabs(ratio - std::round(ratio)) < 0.1) {
            std::snprintf(text, sizeof text, "%.3g mm where the others are %.3g mm", gap, step);
            refuse("a slice is missing before '" + v[i].path + "': the gap to '" + v[i - 1].path +
                   "' is " + text);
        }
        std::snprintf(text, sizeof text, "%.3g mm where most are %.3g mm", gap, step);
        notes->push_back("uneven gap before '" + v[i].path + "': " + text +
                         "; the volume takes every gap as the usual one");
    }
    if (first.thickness > 0 && std::fabs(first.thickness - step) > 0.01 * step) {
        char text[120];
        std::snprintf(text, sizeof text, "%.3g mm apart; their thickness is %.3g mm", step,
                      first.thickness);
        notes->push_back(std::string("the slices are ") + text + " (the distance is used)");
    }
    return step;
}

// ---- the second pass: decoding, in a child process ------------------------

// Decodes every slice into `out` in order; returns an error naming the file, or "".
std::string decode(const std::vector<slice_header> &slices, int64_t slice_bytes, unsigned char *out,
                   size_t shared) {
    const isolated_result run = run_isolated(
        [&](int fd) {
            silence_gdcm();
            for (size_t i = 0; i < slices.size(); ++i) {
                gdcm::ImageReader r;
                r.SetFileName(slices[i].path.c_str());
                std::string status = "ok";
                if (!r.Read()) {
                    status = "cannot decode its pixel data";
                } else {
                    gdcm::Image &image = r.GetImage();
                    // GDCM keeps the bits below BitsStored whatever HighBit says;
                    // stored bits that end higher must come out whole, and are
                    // cleaned here afterwards.
                    const slice_header &h = slices[i];
                    if (h.high_bit != h.bits_stored - 1) {
                        gdcm::PixelFormat pf = image.GetPixelFormat();
                        pf.SetBitsStored(pf.GetBitsAllocated());
                        pf.SetHighBit(pf.GetBitsAllocated() - 1);
                        image.SetPixelFormat(pf);
                    }
                    const int64_t want = slice_bytes * slices[i].frames;
                    if (static_cast<int64_t>(image.GetBufferLength()) != want) {
                        status = "decodes to " + std::to_string(image.GetBufferLength()) +
                                 " bytes where its size needs " + std::to_string(want);
                    } else if (!image.GetBuffer(reinterpret_cast<char *>(out))) {
                        status = "cannot decode its pixel data";
                    }
                }
                out += slice_bytes * slices[i].frames;
                std::string record;
                put(&record, status);
                if (!write_all(fd, record)) return;
            }
        },
        kHeaderMemory + static_cast<size_t>(slice_bytes) * 2 * slices.front().frames + shared);
    reader in{run.output};
    for (const slice_header &s : slices) {
        std::string status;
        in.get(&status);
        if (!in.ok) {
            return "cannot read DICOM file '" + s.path +
                   "': " + (run.death.empty() ? "decoding stopped" : "decoding it " + run.death);
        }
        if (status != "ok") return "cannot read DICOM file '" + s.path + "': " + status;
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

}  // namespace

bool dicom_signature(const unsigned char *head, std::size_t n) {
    if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    if (n < 8) return false;
    for (bool big : {false, true}) {
        if (load_u16(head, big) != 0x0008) continue;
        const uint16_t element = load_u16(head + 2, big);
        // Group 0008 of a file without a header begins with its length or
        // with an early element such as (0008,0005) or (0008,0008).
        if (element > 0x0020) continue;
        static const char *const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD",
                                           "IS", "LO", "LT", "OB", "OW", "PN", "SH", "SL", "SQ",
                                           "SS", "ST", "TM", "UI", "UL", "UN", "US", "UT"};
        for (const char *vr : kVRs) {
            if (head[4] == vr[0] && head[5] == vr[1]) return true;
        }
        if (!big && load_u32(head + 4, false) < 1024) return true;  // implicit VR
    }
    return false;
}

bool folder_has_dicom(const std::string &folder) {
    bool found = false;
    each_file_under(folder,
                    [&](const fs::path &p) { return !(found = has_signature(p.string())); });
    return found;
}

namespace {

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
        for (const slice_header &h : g.slices)
            at.push_back(std::round(dot(to_dvec3(h.origin), normal) * 1e3));
        std::sort(at.begin(), at.end());
        if (std::adjacent_find(at.begin(), at.end()) == at.end()) {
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
    int64_t depth = 0;
    for (const slice_header &h : s.slices) depth += h.frames;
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

    shared_memory decoded(static_cast<size_t>(slice_bytes * depth));
    const std::string error = decode(s.slices, slice_bytes, decoded.data(), decoded.size());
    if (!error.empty()) refuse(error);
    out->bytes.assign(decoded.data(), decoded.data() + decoded.size());
    const int64_t count = first.columns * first.rows * depth;
    unsigned char *bytes = out->bytes.data();
    // GDCM swaps big-endian data in 16-bit units whatever the sample size, so
    // 32-bit samples come out with their halves exchanged.
    if (bpv == 4 && first.syntax == "1.2.840.10008.1.2.2") {
        for (int64_t i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, bytes + 4 * i, 4);
            v = v << 16 | v >> 16;
            std::memcpy(bytes + 4 * i, &v, 4);
        }
    }
    const int shift = int(first.high_bit + 1 - first.bits_stored);
    switch (bpv) {
        case 1:
            clean_bits<int8_t>(bytes, count, int(first.bits_stored), shift, is_signed);
            break;
        case 2:
            clean_bits<int16_t>(bytes, count, int(first.bits_stored), shift, is_signed);
            break;
        default:
            clean_bits<int32_t>(bytes, count, int(first.bits_stored), shift, is_signed);
    }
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
    std::vector<unsigned char> values(static_cast<size_t>(count) * sizeof(float));
    int64_t at = 0;
    for (const slice_header &h : s.slices) {
        scan_image part;
        part.type = out->type;
        part.dims[0] = first.columns * first.rows * h.frames;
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

}  // namespace

scan_image read_dicom_scan(const std::vector<std::string> &inputs, const dicom_options &options) {
    auto say = [&](const std::string &line) {
        if (options.progress) options.progress(line);
    };
    const std::string name = inputs.size() == 1 ? inputs[0] : inputs[0] + " and others";
    int64_t skipped = 0;
    const std::vector<std::string> files = dicom_files(inputs, &skipped);
    if (files.empty()) refuse("'" + name + "' holds no DICOM files");
    say("reading DICOM: " + std::to_string(files.size()) + " file(s) in '" + name + "'" +
        (skipped > 0 ? ", " + std::to_string(skipped) + " other file(s) skipped" : ""));

    std::vector<slice_header> headers = read_headers(files);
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
