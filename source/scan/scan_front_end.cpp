#include "scan/scan_front_end.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <type_traits>

#include "scan/scan_dicom.h"
#include "scan/scan_nifti.h"
#include "scan/scan_orientation.h"
#include "scan/scan_resample.h"
#include "scan/scan_tilt.h"
#include "scan/scan_zarr.h"
#include "util/file_kind.h"
#include "util/parallel.h"
#include "util/phase_times.h"
#include "util/progress_line.h"

namespace {

// Adds the samples [first, last) of type T, each plus `offset`, to counts.
// Counts are kept in kCountTables tables of `size` each, sample i in table
// i % kCountTables: a scan's long runs of one value (CT's air) would
// otherwise wait on each other, every count on the one stored before it.
// The loop holds everything in locals: a store through `counts` could
// otherwise alias them, and they would be reloaded each sample.
constexpr int kCountTables = 4;
template <class T>
void count_samples(const unsigned char *from, int64_t first, int64_t last, int offset, size_t size,
                   uint32_t *counts) {
    uint32_t *table[kCountTables];
    for (int c = 0; c < kCountTables; ++c) table[c] = counts + c * size + offset;
    auto at = [from](int64_t i) {
        T v;
        std::memcpy(&v, from + i * int64_t(sizeof(T)), sizeof(T));
        return static_cast<int64_t>(v);
    };
    int64_t i = first;
    for (; i + kCountTables <= last; i += kCountTables) {
        for (int c = 0; c < kCountTables; ++c) ++table[c][at(i + c)];
    }
    for (; i < last; ++i) ++table[0][at(i)];
}

// Takes 8-bit samples whose rescale keeps their order as the voxels
// themselves, held once; false for any others.
bool copies_bytes(const scan_image &s, const scan_request &r) {
    return s.type == sample_type::u8 && !r.has_range && s.slope > 0;
}
bool copy_bytes(scan_image &s, const scan_request &r, const std::string &name,
                converted_scan *out) {
    if (!copies_bytes(s, r)) return false;
    read_samples(&s, name);
    value_mapping &m = out->mapping;
    out->voxels = std::move(s.bytes);
    m.copied = true;
    m.lo = s.inter;
    m.hi = s.inter + 255 * s.slope;
    out->histogram = histogram_of(out->voxels.data(), out->voxels.size());
    const unsigned char first = out->voxels[0];
    // Constant when the histogram has one value.
    if (out->histogram[first] == out->voxels.size()) {
        out->warnings.push_back("every voxel of '" + name + "' is " + std::to_string(first) +
                                ": the volume is constant and has no surface");
    }
    return true;
}

// Samples of at most 16 bits take their values from a table: one count of
// each stored value gives the extremes, and each value is mapped once.
struct value_table {
    bool tabled = false;
    std::vector<int64_t> counts;  // of each stored value, by index
    int offset = 0;               // the index of stored value 0
    int64_t padding_at = -1;      // the padding's index, or -1
    // Each stored value's byte, by index, once the mapping is chosen.
    std::vector<unsigned char> bytes;
    bool padded() const {
        return padding_at >= 0 && padding_at < static_cast<int64_t>(counts.size());
    }
    bool is_padding(size_t i) const { return padded() && static_cast<int64_t>(i) == padding_at; }
};

value_table count_stored_values(const scan_image &s) {
    value_table t;
    t.tabled = sample_bytes(s.type) <= 2 && std::isfinite(s.slope) && std::isfinite(s.inter);
    if (!t.tabled) return t;
    const int64_t plane = s.dims[0] * s.dims[1];
    const bool is_signed = s.type == sample_type::i8 || s.type == sample_type::i16;
    const int bits = 8 * sample_bytes(s.type);
    t.offset = is_signed ? 1 << (bits - 1) : 0;
    // Counted per slab, then summed.  A scan holds fewer than 2^31 voxels
    // (check_volume_size), so 32 bits hold a count, and a slab's tables stay
    // in its core's cache.
    // A slab's tables cost more than they save for fewer than kSlabSamples.
    const size_t size = size_t(1) << bits;
    constexpr int64_t kSlabSamples = int64_t(1) << 21;
    const int64_t most = std::max<int64_t>(1, plane * s.dims[2] / kSlabSamples);
    std::vector<std::vector<uint32_t>> slab_counts(static_cast<size_t>(slab_count(s.dims[2], most)),
                                                   std::vector<uint32_t>(kCountTables * size, 0));
    visit_sample_type(s.type, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (sizeof(T) <= 2 && std::is_integral_v<T>) {
            for_each_slice(
                s,
                [&](int64_t, const unsigned char *samples, int64_t slab) {
                    count_samples<T>(samples, 0, plane, t.offset, size,
                                     slab_counts[size_t(slab)].data());
                },
                most);
        }
    });
    t.counts.assign(size, 0);
    for (const std::vector<uint32_t> &c : slab_counts) {
        for (size_t table = 0; table < kCountTables; ++table) {
            const uint32_t *from = c.data() + table * size;
            for (size_t i = 0; i < size; ++i) t.counts[i] += from[i];
        }
    }
    if (s.has_padding) t.padding_at = s.padding + t.offset;
    return t;
}

// The least and greatest finite data values, and how many are not finite.
struct value_extremes {
    double lo = INFINITY, hi = -INFINITY;
    int64_t nan = 0, inf = 0;
    void count(double v, int64_t times) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        } else if (std::isnan(v)) {
            nan += times;
        } else {
            inf += times;
        }
    }
};

// The data value of the table's index `index`.
double tabled_value(const scan_image &s, const value_table &t, size_t index) {
    return (static_cast<double>(static_cast<int64_t>(index) - t.offset)) * s.slope + s.inter;
}

value_extremes find_extremes(const scan_image &s, const value_table &t) {
    value_extremes e;
    if (t.tabled) {
        for (size_t i = 0; i < t.counts.size(); ++i) {
            if (t.counts[i] > 0 && !t.is_padding(i)) e.count(tabled_value(s, t, i), t.counts[i]);
        }
    } else {
        for_each_value(s, [&](int64_t, double v) { e.count(v, 1); });
    }
    return e;
}

// Writes the bytes of one slice's tabled samples (`from`, nx x ny of them)
// into its plane `to`, each at its place once x and y are flipped as asked;
// `bytes` is the table, indexed by the stored value.
template <class T>
void map_slice(const unsigned char *from, int64_t nx, int64_t ny, const unsigned char *bytes,
               bool flip_x, bool flip_y, unsigned char *to) {
    for (int64_t j = 0; j < ny; ++j) {
        const int64_t mj = flip_y ? ny - 1 - j : j;
        const unsigned char *row = from + j * nx * int64_t(sizeof(T));
        unsigned char *at = to + mj * nx;
        // Locals, for the loop: a store to `at` could alias anything reached
        // by reference, which would be reloaded each sample.
        auto byte = [row, bytes](int64_t i) {
            T v;
            std::memcpy(&v, row + i * int64_t(sizeof(T)), sizeof(T));
            return bytes[static_cast<int64_t>(v)];
        };
        if (flip_x) {
            for (int64_t i = 0; i < nx; ++i) at[nx - 1 - i] = byte(i);
        } else {
            for (int64_t i = 0; i < nx; ++i) at[i] = byte(i);
        }
    }
}

// Calls f(map), map being map_slice<T> for the tabled samples of `s`.
template <class F>
void with_slice_mapper(const scan_image &s, F f) {
    // Tabled samples are at most 16 bits: the wider ones' code is never run.
    visit_sample_type(s.type, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (sizeof(T) <= 2 && std::is_integral_v<T>) f(map_slice<T>);
    });
}

// The byte of each stored value of a tabled scan, by index; padding is 0.
std::vector<unsigned char> byte_table(const scan_image &s, const value_table &t,
                                      const value_mapping &m) {
    std::vector<unsigned char> table(t.counts.size());
    for (size_t i = 0; i < table.size(); ++i) table[i] = m.byte_of(tabled_value(s, t, i));
    if (t.padded()) table[static_cast<size_t>(t.padding_at)] = 0;
    return table;
}

// Writes each voxel's byte, through the table where there is one, flipped
// along the axes flip[r].
// `filled`, where set, is told of each plane of tabled bytes as it is filled.
void write_mapped(const scan_image &s, const scan_request &r, const value_table &t,
                  const bool flip[3], converted_scan *out,
                  const std::function<void(int64_t)> &filled) {
    const int64_t n = s.dims[0] * s.dims[1] * s.dims[2];
    unsigned char *to = out->voxels.data();
    if (t.tabled) {
        const unsigned char *bytes = t.bytes.data() + t.offset;
        const int64_t nx = s.dims[0], ny = s.dims[1], nz = s.dims[2];
        with_slice_mapper(s, [&](auto map) {
            for_each_slice(s, [&](int64_t k, const unsigned char *from, int64_t) {
                const int64_t plane = flip[2] ? nz - 1 - k : k;
                map(from, nx, ny, bytes, flip[0], flip[1], to + plane * nx * ny);
                if (filled) filled(plane);
            });
        });
        return;
    }
    const value_mapping &m = out->mapping;
    // A long mapping says how far it is, as a long extraction does.
    std::unique_ptr<progress_line> line;
    if (r.progress) line = std::make_unique<progress_line>("mapping", static_cast<uint64_t>(n));
    const int64_t step = std::max<int64_t>(n / 100, 1);
    for_each_value(s, [&](int64_t i, double v) {
        to[i] = m.byte_of(v);
        if (line && (i % step == step - 1 || i + 1 == n)) line->advance(uint64_t(i % step + 1));
    });
    if (line) line->finish();
    flip_bytes(to, s.dims, flip);
    out->histogram = histogram_of(to, out->voxels.size());
}

// Chooses the mapping of the values to bytes, and the histogram of them where
// the values are tabled; says how many were not finite numbers, and warns
// when all are alike.  Returns the table, with its bytes.
value_table choose_mapping(scan_image &s, const scan_request &r, const std::string &name,
                           converted_scan *out) {
    const int64_t n = s.dims[0] * s.dims[1] * s.dims[2];
    value_mapping &m = out->mapping;
    value_table table = count_stored_values(s);
    // Samples left in their files are read twice, a slice at a time, to be
    // counted and then mapped; only the tabled ones.
    if (!table.tabled) read_samples(&s, name);
    if (table.padded() && table.counts[static_cast<size_t>(table.padding_at)] > 0 && r.progress) {
        r.progress("  " + std::to_string(table.counts[static_cast<size_t>(table.padding_at)]) +
                   " voxel(s) are padding (PixelPaddingValue " + std::to_string(s.padding) +
                   "): left out of the mapping and written as 0");
    }
    value_extremes e = find_extremes(s, table);
    if (e.nan + e.inf > 0 && r.progress) {
        r.progress("  " + std::to_string(e.nan) + " voxel(s) not a number and " +
                   std::to_string(e.inf) + " infinite, of " + std::to_string(n) +
                   ": NaN and -inf are written as 0, +inf as 255");
    }
    if (e.nan + e.inf == n) {
        out->warnings.push_back("no voxel of '" + name + "' is a finite number");
    } else if (e.lo == e.hi) {
        out->warnings.push_back("every finite voxel of '" + name + "' is " + number_text(e.lo) +
                                ": the volume is constant and has no surface");
    }
    if (!(e.lo <= e.hi)) e.lo = e.hi = 0;  // no finite value at all
    m.lo = r.has_range ? r.lo : e.lo;
    m.hi = r.has_range ? r.hi : e.hi;
    if (table.tabled) {
        table.bytes = byte_table(s, table, m);
        for (size_t k = 0; k < table.bytes.size(); ++k) {
            if (!table.is_padding(k))
                out->histogram[table.bytes[k]] += static_cast<uint64_t>(table.counts[k]);
        }
    }
    return table;
}

// Maps the values to bytes.  Tabled samples still in their files, when
// `planewise`, are only counted: the mapping is chosen, and the caller maps
// them plane by plane (mapped_planes).  Returns whether it did.  Otherwise,
// for such samples, `ahead` (where set) is called once the mapping is chosen
// and the voxels sized, and returns what to tell of each plane filled.
using plane_filled = std::function<void(int64_t)>;
bool map_values(scan_image &s, const scan_request &r, const std::string &name, const bool flip[3],
                bool planewise, converted_scan *out, value_table *table,
                const std::function<plane_filled()> &ahead) {
    const int64_t n = s.dims[0] * s.dims[1] * s.dims[2];
    out->mapping.units = s.units;
    if (copy_bytes(s, r, name, out)) {
        flip_bytes(out->voxels.data(), s.dims, flip);
        return false;
    }
    *table = choose_mapping(s, r, name, out);
    if (planewise && table->tabled && !s.unread.empty()) return true;
    resize_or_refuse(out->voxels, static_cast<size_t>(n), name);
    const plane_filled filled = ahead && table->tabled && !s.unread.empty() ? ahead() : nullptr;
    write_mapped(s, r, *table, flip, out, filled);
    return false;
}

// The planes of the mapped bytes of samples left in their files, in RAS
// order, each read and mapped as it is asked for; none is held but the
// ones the caller holds.  The first failure in slice order is kept.
struct mapped_planes {
    mapped_planes(const scan_image &scan, const value_table &t, const bool flips[3])
        : s(scan), bytes(t.bytes.data() + t.offset) {
        std::copy(flips, flips + 3, flip);
    }

    const scan_image &s;
    const unsigned char *bytes;  // the table's, indexed by the stored value
    bool flip[3];
    std::mutex failed_mutex;
    int64_t failed_at = -1;
    std::string failure;

    const unsigned char *plane(int64_t k, unsigned char *room) {
        const int64_t nx = s.dims[0], ny = s.dims[1], nz = s.dims[2];
        const int64_t slice = flip[2] ? nz - 1 - k : k;
        // The slice's samples, which stay in this core's cache while mapped.
        thread_local fresh_vector<unsigned char> samples;
        samples.resize(static_cast<size_t>(s.unread.slice_bytes));
        const std::string why = read_stored_slices(s.unread, slice, slice + 1, samples.data());
        if (!why.empty()) {
            std::lock_guard<std::mutex> lock(failed_mutex);
            if (failed_at < 0 || slice < failed_at) {
                failed_at = slice;
                failure = why;
            }
            std::fill(room, room + nx * ny, 0);
            return room;
        }
        with_slice_mapper(
            s, [&](auto map) { map(samples.data(), nx, ny, bytes, flip[0], flip[1], room); });
        return room;
    }
};

}  // namespace

namespace {

// The least value whose byte is above iso, settled by the mapping itself:
// bisected between the middles of byte iso and of the byte above it.
double least_value_above(const value_mapping &m, int iso) {
    const double middle_value = m.value_at(iso + 0.5);
    if (iso >= 255 || !(m.hi > m.lo)) return middle_value;
    double below = m.value_at(iso), above = m.value_at(iso + 1);
    if (m.byte_of(below) > iso || m.byte_of(above) <= iso) return middle_value;
    while (std::nextafter(below, INFINITY) < above) {
        const double middle = below / 2 + above / 2;
        if (middle <= below || middle >= above) break;
        (m.byte_of(middle) > iso ? above : below) = middle;
    }
    return above;
}

}  // namespace

iso_match match_iso(const value_mapping &m, double threshold) {
    iso_match r;
    r.iso = m.byte_of(threshold);
    r.none = r.iso == 255;
    r.from = least_value_above(m, r.iso);
    return r;
}

std::string byte_level_text(const value_mapping &mapping, int iso) {
    const std::string units = mapping.units.empty() ? "" : " " + mapping.units;
    char text[300];
    if (iso >= 255) {
        std::snprintf(text, sizeof text, "iso-value 255 is %.6g%s (it shows nothing)",
                      mapping.value_at(255), units.c_str());
    } else {
        std::snprintf(
            text, sizeof text, "iso-value %d is %.6g%s (it shows the voxels from %.6g%s up)", iso,
            mapping.value_at(iso), units.c_str(), least_value_above(mapping, iso), units.c_str());
    }
    return text;
}

std::string iso_match_text(const value_mapping &mapping, double level, const iso_match &m,
                           const std::string &name) {
    const std::string units = mapping.units.empty() ? "" : " " + mapping.units;
    char value[64];
    std::snprintf(value, sizeof value, "%.9g%s", level, units.c_str());
    const std::string said = name.empty() ? value : name + " (" + value + ")";
    char text[400];
    if (m.none && level < mapping.hi) {
        // Voxels above it exist, but share the top byte with some below it.
        std::snprintf(text, sizeof text,
                      "%s is in the top step of the mapping (up to %.6g%s): viewer iso-value "
                      "255 shows nothing; a --range whose top lies above it separates them",
                      said.c_str(), mapping.hi, units.c_str());
    } else if (m.none) {
        std::snprintf(text, sizeof text,
                      "%s is at or above the top of the mapping: viewer iso-value 255 shows "
                      "nothing",
                      said.c_str());
    } else {
        std::snprintf(text, sizeof text,
                      "%s is viewer iso-value %d (it shows the voxels from %.6g%s up)",
                      said.c_str(), m.iso, m.from, units.c_str());
    }
    return text;
}

scan_kind recognise_scan(const std::string &path) {
    std::string why;
    const int fd = open_input(path, &why, true);
    if (fd < 0) return scan_kind::none;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (zarr_signature(path)) return scan_kind::zarr;
        return folder_has_dicom(path) ? scan_kind::dicom : scan_kind::none;
    }
    unsigned char head[540];
    size_t n = 0;
    while (n < sizeof head) {
        const ssize_t got = ::read(fd, head + n, sizeof head - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    if (dicom_signature(head, n)) {
        ::close(fd);
        return scan_kind::dicom;
    }
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        gzFile gz = ::lseek(fd, 0, SEEK_SET) == 0 ? gzdopen(fd, "rb") : nullptr;
        if (gz == nullptr) {
            ::close(fd);
            return scan_kind::none;
        }
        const int got = gzread(gz, head, sizeof head);
        gzclose(gz);  // and fd
        return nifti_signature(head, got > 0 ? static_cast<size_t>(got) : 0) ? scan_kind::nifti
                                                                             : scan_kind::none;
    }
    ::close(fd);
    return nifti_signature(head, n) ? scan_kind::nifti : scan_kind::none;
}

// Returns the reason the path cannot be a volume file, or an empty string. A folder is reported
// without looking inside, so DICOM has to be ruled out before this is called.
std::string not_a_volume_file(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "";  // the loader says why it cannot open it
    if (S_ISDIR(st.st_mode)) return "'" + path + "' holds no DICOM files";
    return not_a_regular_file(path);
}

std::vector<std::string> scan_files(const scan_request &r) {
    if (r.inputs.empty() || r.kind == scan_kind::raw) return r.inputs;
    if (r.inputs.size() > 1) return dicom_files_of(r.inputs);
    // Anything else may be half of a NIfTI pair, named without its extension.
    const scan_kind kind = r.kind == scan_kind::none ? recognise_scan(r.inputs[0]) : r.kind;
    if (kind == scan_kind::zarr) {
        // The chunks of the scale that will be read, so that one rewritten
        // under the run is seen; metadata the reader will refuse, the folder.
        try {
            return zarr_files(r.inputs[0], zarr_scale_taken(r, false));
        } catch (const scan_error &) {
            return r.inputs;
        }
    }
    return kind == scan_kind::dicom ? dicom_files_of(r.inputs) : nifti_files(r.inputs[0]);
}

namespace {

std::string dims_text(const converted_scan &s) {
    const int64_t dims[3] = {s.nx, s.ny, s.nz};
    // The :: is needed: a plain call would find this function, which hides the global one of the
    // same name and takes no array.
    return ::dims_text(dims);
}

// True when the grid can be reduced by whole blocks of voxels, without interpolating. The
// tolerance is a millionth of the finest spacing, so 0.5 and 0.5000003 mm count as equal.
// keep_spacing wins even over a requested spacing, while a requested spacing alone forces
// resampling of a cubic grid too.
bool by_blocks(const double spacing[3], const scan_request &r) {
    const double finest = std::min({spacing[0], spacing[1], spacing[2]});
    const bool cubic = std::fabs(spacing[0] - finest) <= 1e-6 * finest &&
                       std::fabs(spacing[1] - finest) <= 1e-6 * finest &&
                       std::fabs(spacing[2] - finest) <= 1e-6 * finest;
    return r.keep_spacing || (cubic && r.spacing_out <= 0);
}

// Brings the mapped voxels to the grid the request asks for.
// `planes`, where given, makes the input planes of a resampling: s holds no voxels.
void regrid(const scan_request &r, const std::string &name, converted_scan *s, byte_buffer *spare,
            const plane_source &planes = {}) {
    auto say = [&](const std::string &line) {
        if (r.progress) r.progress(line);
    };
    const int f = r.downsample;
    for (double a : s->spacing) {
        if (!(a > 0 && a < 1e12)) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", a);
            throw scan_error("'" + name + "' gives a voxel spacing of " + text +
                             " mm, which no scan has");
        }
    }
    const int least = std::min({s->nx, s->ny, s->nz});
    const double finest = std::min({s->spacing[0], s->spacing[1], s->spacing[2]});
    // Whole blocks where the grid stays as it is, or is cubic already.
    if (by_blocks(s->spacing, r)) {
        if (f > least) {
            throw scan_error("--downsample " + std::to_string(f) +
                             " is larger than a dimension of '" + name + "' (" + dims_text(*s) +
                             " voxels); at most " + std::to_string(least));
        }
        if (f > 1) {
            downsample_blocks(s, f);
            say("downsampled by " + std::to_string(f) + " to " + dims_text(*s) + " voxels");
        }
        if (r.keep_spacing) std::copy(s->spacing, s->spacing + 3, s->voxel_size);
        return;
    }
    double target = (r.spacing_out > 0 ? r.spacing_out : finest) * f;
    int64_t dims[3];
    cubic_dims(*s, target, dims);
    const double wanted = target;
    // The ceiling: the caller's, and at most 64 times the scan's own voxels
    // (2^20 for small scans), so that a small file whose spacings differ
    // wildly cannot ask for gigabytes.  0.5 x 0.5 x 5 mm needs 10 times.
    const double inputs = static_cast<double>(s->nx) * s->ny * s->nz;
    const double ceiling =
        std::min(static_cast<double>(r.max_voxels), std::max(64 * inputs, double(1 << 20)));
    auto count = [&] { return static_cast<double>(dims[0]) * dims[1] * dims[2]; };
    while (count() > ceiling) {
        target *= std::cbrt(count() / ceiling) * 1.001;
        cubic_dims(*s, target, dims);
    }
    if (planes) {
        resample_cubic(s, target, planes, r.planes);
    } else {
        resample_cubic(s, target, spare);
    }
    char text[160];
    std::snprintf(text, sizeof text, "resampled to cubic voxels of %.6g mm: %s voxels", target,
                  dims_text(*s).c_str());
    say(text);
    if (target != wanted) {
        std::snprintf(text, sizeof text,
                      "note: %.6g mm would make more than %.0f voxels; the spacing is coarsened "
                      "to %.6g mm",
                      wanted, ceiling, target);
        say(text);
    }
}

}  // namespace

// Has to give the answer regrid will reach, which is why both use by_blocks. On true,
// convert_to_fit keeps no copy of the scan and makes later factors from the first conversion's
// bytes.
bool grid_by_blocks(const scan_image &image, const scan_request &request) {
    // The spacing convert_scan finds: the axes' lengths, in any order.
    double spacing[3];
    for (int a = 0; a < 3; ++a)
        spacing[a] = std::hypot(image.axis[a][0], image.axis[a][1], image.axis[a][2]);
    return by_blocks(spacing, request);
}

converted_scan convert_scan(scan_image image, const scan_request &request,
                            const std::string &name) {
    converted_scan out;
    // A volume's slice axis is its slices' normal: a tilted gantry's slices
    // are moved onto it first.
    const double tilt = unshear_slices(&image, name);
    if (tilt > 0 && request.progress) {
        request.progress("'" + name + "' is tilted by " + degrees_text(tilt) +
                         " degrees (a tilted gantry): resampled onto an unsheared grid of " +
                         dims_text(image.dims) + " voxels");
    }
    bool flips[3];
    out.orientation = to_canonical_order(&image, name, flips);
    if (request.progress) {
        for (const std::string &note : image.notes) request.progress("note: " + note);
        if (request.verbose) {
            for (const std::string &note : image.routine_notes) request.progress("note: " + note);
        }
    }
    out.nx = static_cast<int>(image.dims[0]);
    out.ny = static_cast<int>(image.dims[1]);
    out.nz = static_cast<int>(image.dims[2]);
    for (int a = 0; a < 3; ++a) {
        const double *v = image.axis[a];
        out.spacing[a] = std::hypot(v[0], v[1], v[2]);
        out.origin[a] = image.origin[a];
        for (int r = 0; r < 3; ++r)
            out.direction[a][r] = out.spacing[a] > 0 ? v[r] / out.spacing[a] : a == r;
    }
    out.description = image.description;
    out.anatomical = image.anatomical;
    phase_done("to RAS order");
    // Samples still in their files, on a grid to be resampled, are mapped a
    // plane at a time as the resampling asks for them: neither they nor
    // their bytes are held whole.
    value_table table;
    const bool kept = by_blocks(out.spacing, request);
    // A grid kept as it is is settled before its bytes, and the caller told,
    // when it takes the planes as they are filled.
    bool settled = false;
    auto ahead = [&]() -> plane_filled {
        if (!kept || request.downsample != 1 || !request.planes.begin) return nullptr;
        regrid(request, name, &out, nullptr);
        settled = true;
        request.planes.begin(out);
        return request.planes.filled;
    };
    if (map_values(image, request, name, flips, !kept, &out, &table, ahead)) {
        phase_done("count the values");
        mapped_planes planes(image, table, flips);
        regrid(request, name, &out, nullptr,
               [&](int64_t k, unsigned char *room) { return planes.plane(k, room); });
        if (planes.failed_at >= 0) throw scan_error(planes.failure);
        phase_done("map and resample");
        return out;
    }
    phase_done("map to bytes");
    // The samples are spent: their memory, written already, takes a
    // resampled grid that fits in it.
    byte_buffer spare = std::move(image.bytes);
    if (!settled) regrid(request, name, &out, &spare);
    phase_done("resample");
    return out;
}

int zarr_scale_taken(const scan_request &request, bool say) {
    if (request.scale >= 0) return request.scale;
    const std::string &path = request.inputs.at(0);
    const std::vector<std::vector<int64_t>> scales = zarr_scale_dims(path);
    for (size_t s = 0; s < scales.size(); ++s) {
        if (!fits_volume(scales[s].data())) continue;
        if (s > 0 && say && request.progress) {
            request.progress("taking scale " + std::to_string(s) + " of '" + path +
                             "', the finest whose voxels fit a volume (scale 0 has " +
                             ::dims_text(scales[0].data()) + " voxels; choose one with --scale N)");
        }
        return static_cast<int>(s);
    }
    return 0;  // none fits: the reader refuses the first
}

scan_image read_scan_image(const scan_request &request) {
    if (request.inputs.empty()) throw scan_error("no scan given");
    const std::string &first = request.inputs[0];
    const scan_kind kind = request.kind != scan_kind::none ? request.kind
                           : request.inputs.size() > 1     ? scan_kind::dicom
                                                           : recognise_scan(first);
    switch (kind) {
        case scan_kind::none: {
            struct stat st;
            if (::stat(first.c_str(), &st) != 0)
                throw scan_error("cannot read '" + first + "': " + std::strerror(errno));
            if (S_ISDIR(st.st_mode)) throw scan_error("'" + first + "' holds no DICOM files");
            const std::string why = not_a_regular_file(first);
            if (!why.empty()) throw scan_error(why);
            if (::access(first.c_str(), R_OK) != 0)
                throw scan_error("cannot read '" + first + "': " + std::strerror(errno));
            // The image half of a pair: nifti_clib finds the header beside it.
            const std::string header = find_nifti_header(first);
            if (!header.empty() && header != first && recognise_scan(header) == scan_kind::nifti)
                throw scan_error("'" + first + "' is the image half of a pair: give its header '" +
                                 header + "'");
            throw scan_error("'" + first +
                             "' is neither a NIfTI nor a DICOM file (use --raw --dims NX NY NZ "
                             "for raw data)");
        }
        case scan_kind::nifti:
            return read_nifti_scan(first, request.volume, request.progress, request.plane_begin,
                                   request.plane_end);
        case scan_kind::dicom: {
            dicom_options options;
            options.series = request.series;
            options.progress = request.progress;
            scan_image image = read_dicom_scan(request.inputs, options);
            if (!request.samples_in_files) read_samples(&image, first);
            return image;
        }
        case scan_kind::raw:
            return read_raw_scan(first, request.raw, request.progress);
        case scan_kind::zarr:
            return read_zarr_scan(first, zarr_scale_taken(request), request.progress,
                                  request.any_size, request.plane_begin, request.plane_end);
    }
    throw scan_error("'" + first + "': no reader for its kind");
}

converted_scan read_scan(const scan_request &request) {
    scan_request converting = request;
    converting.samples_in_files = true;
    return convert_scan(read_scan_image(converting), request, request.inputs.at(0));
}

// Copies no voxels: the view points into `scan`, which must outlive it and keep its buffer
// unchanged in size. The const_cast is there because volume_data holds a plain pointer.
volume_data volume_view(const converted_scan &scan) {
    volume_data out;
    out.voxels = const_cast<unsigned char *>(scan.voxels.data());
    out.borrowed = true;
    out.nx = scan.nx;
    out.ny = scan.ny;
    out.nz = scan.nz;
    out.sizex = static_cast<float>(scan.voxel_size[0]);
    out.sizey = static_cast<float>(scan.voxel_size[1]);
    out.sizez = static_cast<float>(scan.voxel_size[2]);
    return out;
}

// Flushed after each line, because output to a pipe or file is buffered in blocks and progress
// would otherwise arrive late.
void print_progress(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
