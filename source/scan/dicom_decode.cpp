#include "scan/dicom_decode.h"

#include <fcntl.h>
#include <gdcmImageReader.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "scan/isolated_call.h"
#include "util/parallel.h"
#include "util/phase_times.h"

namespace dicom {
namespace {

// One file to decode and where its frames go: frame `frames[n].first` becomes
// plane `frames[n].second` of the volume.
struct decode_job {
    const slice_header *file;
    std::vector<std::pair<int64_t, int64_t>> frames;
};

// Whether every slice's pixel data is native little-endian: the samples
// themselves, read where the header found them, on every core, with no
// decoder to run.
bool all_native(const std::vector<slice_header> &slices) {
    return std::all_of(slices.begin(), slices.end(),
                       [](const slice_header &h) { return h.pixel_offset >= 0 && h.tiles == 0; });
}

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
        // A mosaic's sheet holds its tiles, and may pad them.
        const slice_header &h = slices[k];
        const int64_t sheet = h.tiles > 0
                                  ? (h.sheet_columns * h.sheet_rows + h.columns * h.rows - 1) /
                                        std::max<int64_t>(1, h.columns * h.rows)
                                  : 0;
        most_frames = std::max(most_frames, std::max(h.frames, sheet));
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
                    const int64_t row_bytes = slice_bytes / h.rows;
                    const int64_t sheet_row_bytes =
                        h.tiles > 0 ? row_bytes / h.columns * h.sheet_columns : 0;
                    const int64_t want =
                        h.tiles > 0 ? sheet_row_bytes * h.sheet_rows : slice_bytes * h.frames;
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
                        // Tile t lies in row t / tiles and column t % tiles of the
                        // sheet, which may be wider and taller than its tiles.
                        for (const auto &[tile, k] : job.frames) {
                            const int64_t top = tile / h.tiles * h.rows,
                                          left = tile % h.tiles * row_bytes;
                            for (int64_t y = 0; y < h.rows; ++y) {
                                std::memcpy(out + k * slice_bytes + y * row_bytes,
                                            whole.data() + (top + y) * sheet_row_bytes + left,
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
            if (!in.ok && run.outside_cause) return "the DICOM reader " + run.death;
            if (!in.ok) {
                return "cannot read DICOM file '" + path + "': " +
                       (run.death.empty() ? "decoding stopped" : "decoding it " + run.death);
            }
            if (status != "ok") return "cannot read DICOM file '" + path + "': " + status;
        }
    }
    return "";
}

}  // namespace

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
    const int stored = int(first.bits_stored), shift = int(first.high_bit + 1 - first.bits_stored);
    // Native samples are left where they are, to be read where they are needed.
    if (all_native(s.slices)) {
        stored_slices &u = out->unread;
        for (const slice_header &h : s.slices) {
            u.paths.push_back(h.path);
            u.offsets.push_back(h.pixel_offset + h.frame * slice_bytes);
        }
        u.slice_bytes = slice_bytes;
        u.sample_bytes = bpv;
        u.stored = stored;
        u.shift = shift;
        u.is_signed = is_signed;
        return;
    }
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
        clean_stored_bits(at, n, bpv, stored, shift, is_signed);
    });
}

// One rescale for the volume; slices with their own become 32-bit floats.
void rescale(const stack &s, const std::string &name, scan_image *out) {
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
    read_samples(out, name);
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

}  // namespace dicom
