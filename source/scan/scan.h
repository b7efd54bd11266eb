// A scan as its file stores it, before it becomes 8-bit voxels: the values of
// one sample type with their rescale, and where each voxel lies in the patient.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/stored_slices.h"
#include "util/fresh_vector.h"

// Why a scan cannot be read, in one line that names the file.
struct scan_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class sample_type { u8, i8, u16, i16, u32, i32, u64, i64, f32, f64 };

int sample_bytes(sample_type t);

// Unsigned integers of a file's header, in either byte order.
inline uint32_t load_u32(const unsigned char *p, bool big) {
    return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
               : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
inline uint16_t load_u16(const unsigned char *p, bool big) {
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
const char *sample_name(sample_type t);  // "uint8", "int16", "float32", ...

// How near two things of a scan's geometry must be to count as one, each in
// units of what it measures: a step (a slice gap or a pixel spacing), or a
// unit direction.  Headers write positions in decimal text, so a grid of
// 3 mm steps may say 2.999999.
namespace tolerance {
constexpr double same_place = 1e-4;      // of a step: two positions that are one
constexpr double even_gap = 1e-2;        // of the usual gap: a gap that is the usual one
constexpr double same_direction = 1e-4;  // of a unit vector: two orientations that are one
}  // namespace tolerance

// "NX x NY x NZ".
std::string dims_text(const int64_t dims[3]);

// Refuses, naming `name`, a scan of more voxels than a voxsurf volume holds:
// an int's worth, along each axis, in a plane and in all.  Every reader calls
// it once the dimensions are known, before it reads a sample.
void check_volume_size(const std::string &name, const int64_t dims[3]);
// Brings `count` samples of `bytes` bytes each, stored big-endian when
// `big_endian`, to the host's byte order, in place.
void to_host_order(unsigned char *samples, int64_t count, int bytes, bool big_endian);

// Whether a scan of these dimensions is one a voxsurf volume holds.
bool fits_volume(const int64_t dims[3]);

// Refuses, naming `name`, a conversion that needs more than `bytes` of
// memory when the process may not have that much (its address space limit,
// ulimit -v), before anything is allocated: one line with the sizes.
void check_memory(const std::string &name, int64_t bytes);

// allocate(), which takes `bytes` for `name`'s samples, or scan_error naming
// both when the memory cannot be had.
template <class F>
void allocate_or_refuse(std::size_t bytes, const std::string &name, F allocate) {
    try {
        allocate();
    } catch (const std::bad_alloc &) {
        throw scan_error("not enough memory for the " + std::to_string(bytes >> 20) + " MB of '" +
                         name + "'");
    }
}

// v.resize(n), or scan_error naming `name` and the size when the memory
// cannot be had.
template <class V>
void resize_or_refuse(V &v, std::size_t n, const std::string &name) {
    allocate_or_refuse(n * sizeof(v[0]), name, [&] { v.resize(n); });
}

// The orientation of a scan with no anatomical frame (OME-Zarr), as the
// volume file's orientation line says it: a mesh of the file names no frame.
inline constexpr const char *kNoAnatomicalFrame = "no anatomical frame";

struct scan_image {
    int64_t dims[3] = {0, 0, 0};  // voxels along the file's own axes, the first fastest
    sample_type type = sample_type::u8;
    byte_buffer bytes;  // dims[0]*dims[1]*dims[2] samples in host byte order
    // Of an image read in part (scan_request::plane_begin): bytes hold only
    // the planes of z from first_plane on, held_planes of them (-1: all).
    int64_t first_plane = 0, held_planes = -1;
    int64_t held_samples() const {
        return dims[0] * dims[1] * (held_planes < 0 ? dims[2] : held_planes);
    }
    // Holds only planes [begin, end) (end < 0: to the last), clamped to its
    // dims: sets first_plane and held_planes, and gives the planes held in
    // `z_begin` and `z_end`.  For a reader asked for some planes.
    void hold_planes(int64_t begin, int64_t end, int64_t *z_begin, int64_t *z_end) {
        *z_begin = begin < 0 ? 0 : begin > dims[2] ? dims[2] : begin;
        *z_end = end < 0 || end > dims[2] ? dims[2] : end < *z_begin ? *z_begin : end;
        first_plane = *z_begin;
        held_planes = *z_begin > 0 || *z_end < dims[2] ? *z_end - *z_begin : -1;
    }
    // Samples left in their files, and bytes empty, until read_samples or
    // for_each_slice reads them.
    stored_slices unread;
    double slope = 1, inter = 0;  // data value = sample * slope + inter
    // Samples of this stored value lie outside what was scanned (DICOM's
    // PixelPaddingValue): no data, left out of the value range and mapped to 0.
    bool has_padding = false;
    int64_t padding = 0;

    // Geometry in RAS+ millimetres (+x right, +y anterior, +z superior): the
    // centre of voxel (i, j, k) is origin + i*axis[0] + j*axis[1] + k*axis[2].
    // Without orientation only the lengths of the axes (the spacing) are known,
    // and the axes are taken as stored.
    bool oriented = false;
    // Whether the frame is the patient's at all: OME-Zarr's is only the
    // array's x, y and z, scaled and moved, and a mesh of it names no frame.
    bool anatomical = true;
    double axis[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double origin[3] = {0, 0, 0};

    std::string units;        // of the data values: "HU" for CT, empty when unknown
    std::string description;  // what was read, for the output's header: type, format, which part
    std::vector<std::string> notes;  // things the user should know (a note, not a failure)
    // Notes that a file's header left something to its default: the same on
    // every run of the file, so said only when asked for (--verbose).
    std::vector<std::string> routine_notes;
};

// Reads the samples left in their files into bytes, or refuses naming `name`;
// nothing when none are left there.
void read_samples(scan_image *s, const std::string &name);

// Calls f(k, samples, slab) for every slice k, in slabs side by side
// (for_slabs, at most `most` when positive), `samples` its dims[0]*dims[1]
// samples: in bytes, or read from their files a slice at a time on each
// thread.  Throws scan_error for the first slice that cannot be read.
void for_each_slice(const scan_image &s,
                    const std::function<void(int64_t, const unsigned char *, int64_t)> &f,
                    int64_t most = 0);

// Returns f(T()), T being the C++ type of samples of type `t`: the one
// dispatch on a scan's sample type.
template <class F>
auto visit_sample_type(sample_type t, F f) {
    // clang-format off
    switch (t) {
        case sample_type::u8:  return f(uint8_t());
        case sample_type::i8:  return f(int8_t());
        case sample_type::u16: return f(uint16_t());
        case sample_type::i16: return f(int16_t());
        case sample_type::u32: return f(uint32_t());
        case sample_type::i32: return f(int32_t());
        case sample_type::u64: return f(uint64_t());
        case sample_type::i64: return f(int64_t());
        case sample_type::f32: return f(float());
        default:               return f(double());
    }
    // clang-format on
}

// Calls f(i, sample) for the voxels first <= i < last in storage order, the
// sample as stored (uint8_t, int16_t, float, ...).
template <class F>
void for_each_sample_in(const scan_image &s, int64_t first, int64_t last, F f) {
    const unsigned char *p = s.bytes.data();
    visit_sample_type(s.type, [&](auto tag) {
        using T = decltype(tag);
        for (int64_t i = first; i < last; ++i) {
            T v;
            std::memcpy(&v, p + i * sizeof(T), sizeof(T));
            f(i, v);
        }
    });
}

// Calls f(i, sample) for every voxel held, in storage order.
template <class F>
void for_each_sample(const scan_image &s, F f) {
    for_each_sample_in(s, 0, s.held_samples(), f);
}

// Calls f(i, value) for every voxel in storage order, value = sample * slope + inter.
template <class F>
void for_each_value(const scan_image &s, F f) {
    for_each_sample(s,
                    [&](int64_t i, auto v) { f(i, static_cast<double>(v) * s.slope + s.inter); });
}
