/*
 * Reads slices of pixel data from the files that hold them and isolates each sample's stored bits
 * in place. For each slice, read_stored_slices has read_at fill its part of the caller's buffer,
 * then passes that part to clean_stored_bits, which picks the integer width. Cleaning a buffer
 * twice would shift its samples again.
 */
#include "scan/stored_slices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace {

template <class T>
void clean_bits(unsigned char *data, int64_t count, int stored, int shift, bool is_signed) {
    using U = std::make_unsigned_t<T>;
    constexpr int kBits = 8 * sizeof(T);
    // Full-width samples need no work, and a layout that doesn't fit the type leaves the data
    // untouched.
    if (stored <= 0 || stored + shift > kBits || (stored == kBits && shift == 0)) return;
    const U mask = static_cast<U>(stored == kBits ? ~U(0) : (U(1) << stored) - 1),
            sign = static_cast<U>(U(1) << (stored - 1));
    for (int64_t i = 0; i < count; ++i) {
        U v;
        std::memcpy(&v, data + i * sizeof(T), sizeof v);
        // The unsigned type shifts in zeros. With stored 12 and shift 4, 0xF80A becomes 0xF80; if
        // signed, bit 0x800 is set, so the next line gives 0xFF80, which is -128.
        v = static_cast<U>((v >> shift) & mask);
        if (is_signed && (v & sign)) v = static_cast<U>(v | ~mask);
        std::memcpy(data + i * sizeof(T), &v, sizeof v);
    }
}

// Reads `bytes` at `at` of `path` into `to`; "" or why not.
std::string read_at(const std::string &path, int64_t at, int64_t bytes, unsigned char *to) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    std::string failed;
    int64_t done = 0;
    while (done < bytes) {
        // pread may return fewer bytes than asked, so each pass resumes at `done`.
        const ssize_t got = ::pread(fd, to + done, size_t(bytes - done), at + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed = std::strerror(errno);
            break;
        }
        if (got == 0) {
            // Shorter than its header said: changed since it was read.
            failed = "its pixel data ends after " + std::to_string(done) + " of " +
                     std::to_string(bytes) + " bytes";
            break;
        }
        done += got;
    }
    ::close(fd);
    return failed;
}

}  // namespace

void clean_stored_bits(unsigned char *data, int64_t count, int bytes, int stored, int shift,
                       bool is_signed) {
    switch (bytes) {
        case 1:
            return clean_bits<int8_t>(data, count, stored, shift, is_signed);
        case 2:
            return clean_bits<int16_t>(data, count, stored, shift, is_signed);
        default:
            return clean_bits<int32_t>(data, count, stored, shift, is_signed);
    }
}

std::string read_stored_slices(const stored_slices &s, int64_t first, int64_t last,
                               unsigned char *to) {
    for (int64_t k = first; k < last; ++k) {
        // Output is packed from `first`: with first 5, slice 7 starts at 2 * slice_bytes.
        unsigned char *at = to + (k - first) * s.slice_bytes;
        const std::string failed =
            read_at(s.paths[size_t(k)], s.offsets[size_t(k)], s.slice_bytes, at);
        if (!failed.empty())
            return "cannot read DICOM file '" + s.paths[size_t(k)] + "': " + failed;
        clean_stored_bits(at, s.slice_bytes / s.sample_bytes, s.sample_bytes, s.stored, s.shift,
                          s.is_signed);
    }
    return "";
}
