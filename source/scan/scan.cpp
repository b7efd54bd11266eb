/*
 * These helpers serve the readers of scans: they size and name sample types, refuse scans too
 * large for a volume or for memory, fix byte order and fetch samples left in their files. What
 * cannot go on ends in a scan_error whose text names the scan or the reason. The two functions
 * that fetch samples share out the slices in slabs, note each slab's failure as text, and throw
 * once the slabs are done. read_samples moves the samples into memory for good, while
 * for_each_slice leaves the image as it was, so the same slices can be walked again.
 */
#include "scan/scan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "util/parallel.h"
#include "util/phase_times.h"

int sample_bytes(sample_type t) {
    switch (t) {
        case sample_type::u8:
        case sample_type::i8:
            return 1;
        case sample_type::u16:
        case sample_type::i16:
            return 2;
        case sample_type::u32:
        case sample_type::i32:
        case sample_type::f32:
            return 4;
        case sample_type::u64:
        case sample_type::i64:
        case sample_type::f64:
            return 8;
    }
    // Reached only by a value outside the enum; with no default label above, a compiler can warn
    // of an enumerator left out.
    return 1;
}

const char *sample_name(sample_type t) {
    switch (t) {
        case sample_type::u8:
            return "uint8";
        case sample_type::i8:
            return "int8";
        case sample_type::u16:
            return "uint16";
        case sample_type::i16:
            return "int16";
        case sample_type::u32:
            return "uint32";
        case sample_type::i32:
            return "int32";
        case sample_type::u64:
            return "uint64";
        case sample_type::i64:
            return "int64";
        case sample_type::f32:
            return "float32";
        case sample_type::f64:
            return "float64";
    }
    return "?";
}

std::string dims_text(const int64_t dims[3]) {
    return std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " x " +
           std::to_string(dims[2]);
}

void check_memory(const std::string &name, int64_t bytes) {
    rlimit limit;
    // With no limit, or one that cannot be read, nothing is refused.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    // What the process already maps counts against the limit.
    long pages = 0;
    // The first number in statm is the total mapped size in pages. If it cannot be read, pages
    // stays 0 and the whole limit counts as left.
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const int64_t used = static_cast<int64_t>(pages) * ::sysconf(_SC_PAGESIZE);
    const int64_t left = static_cast<int64_t>(limit.rlim_cur) - used;
    if (bytes <= left) return;
    // left is negative when more is mapped than the limit now allows, so the message shows 0
    // instead. The shift by 20 turns bytes into whole megabytes, rounded down.
    throw scan_error("'" + name + "' needs " + std::to_string(bytes >> 20) +
                     " MB of memory to convert, and this process may take " +
                     std::to_string(std::max<int64_t>(left, 0) >> 20) + " MB more (ulimit -v)");
}

void to_host_order(unsigned char *samples, int64_t count, int bytes, bool big_endian) {
    constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    // Single bytes have no order, and samples already in the host's order stay untouched.
    if (bytes <= 1 || big_endian == kHostBig) return;
    for (int64_t i = 0; i < count; ++i)
        std::reverse(samples + i * bytes, samples + (i + 1) * bytes);
}

bool fits_volume(const int64_t dims[3]) {
    const int64_t x = dims[0], y = dims[1], z = dims[2];
    // The order of the tests keeps the products within 64 bits: y is multiplied only once x and y
    // are known to fit an int, and z only once x * y does too. 2048 x 2048 x 512 is 2^31, one more
    // than INT_MAX, and is refused.
    return x <= INT_MAX && y <= INT_MAX && z <= INT_MAX && x * y <= INT_MAX && x * y * z <= INT_MAX;
}

void check_volume_size(const std::string &name, const int64_t dims[3]) {
    if (!fits_volume(dims)) {
        throw scan_error("'" + name + "' is too large: " + dims_text(dims) +
                         " voxels do not fit in a voxsurf volume (at most 2147483647)");
    }
}

void read_samples(scan_image *s, const std::string &name) {
    if (s->unread.empty()) return;
    const int64_t slices = static_cast<int64_t>(s->unread.paths.size());
    resize_or_refuse(s->bytes, static_cast<size_t>(s->unread.slice_bytes * slices), name);
    // One string for each slab, so that slabs running side by side do not write to the same one.
    std::vector<std::string> failed(static_cast<size_t>(slab_count(slices)));
    for_slabs(slices, [&](int64_t first, int64_t last, int64_t slab) {
        failed[size_t(slab)] = read_stored_slices(s->unread, first, last,
                                                  s->bytes.data() + first * s->unread.slice_bytes);
    });
    for (const std::string &why : failed) {
        if (!why.empty()) throw scan_error(why);
    }
    // Cleared only after every slab succeeded: from here on the samples count as being in memory,
    // and another call returns at once.
    s->unread = stored_slices();
    phase_done("read the samples");
}

void for_each_slice(const scan_image &s,
                    const std::function<void(int64_t, const unsigned char *, int64_t)> &f,
                    int64_t most) {
    const int64_t slices = s.dims[2];
    const int64_t slice_bytes = s.dims[0] * s.dims[1] * sample_bytes(s.type);
    // Sized with the same `most` that for_slabs gets below, since the slab number indexes this
    // array.
    std::vector<std::string> failed(static_cast<size_t>(slab_count(slices, most)));
    for_slabs(
        slices,
        [&](int64_t first, int64_t last, int64_t slab) {
            if (s.unread.empty()) {
                for (int64_t k = first; k < last; ++k) f(k, s.bytes.data() + k * slice_bytes, slab);
                return;
            }
            // One slice's samples, which stay in this core's cache while f takes them.
            fresh_vector<unsigned char> samples(static_cast<size_t>(slice_bytes));
            for (int64_t k = first; k < last; ++k) {
                // A failure ends this slab alone. The others carry on, so f may already have taken
                // later slices when the error is thrown.
                failed[size_t(slab)] = read_stored_slices(s.unread, k, k + 1, samples.data());
                if (!failed[size_t(slab)].empty()) return;
                f(k, samples.data(), slab);
            }
        },
        most);
    for (const std::string &why : failed) {
        if (!why.empty()) throw scan_error(why);
    }
}
