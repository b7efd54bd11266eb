/*
 * Turns a headerless file into a scan_image by the layout the caller gives. raw_type_of picks the
 * sample type by name; read_raw_scan takes the grid from the layout, then holds the file's size
 * against it before any memory is reserved for samples. The bytes are read in one go and put into
 * host order last.
 */
#include "scan/scan_raw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "util/file_kind.h"

bool raw_type_of(const std::string &name, sample_type *type) {
    // On a name that matches none of these four, *type is left untouched.
    for (sample_type t : {sample_type::u8, sample_type::u16, sample_type::i16, sample_type::f32}) {
        if (name == sample_name(t)) {
            *type = t;
            return true;
        }
    }
    return false;
}

scan_image read_raw_scan(const std::string &path, const raw_layout &layout,
                         const std::function<void(const std::string &)> &progress) {
    scan_image s;
    std::copy(layout.dims, layout.dims + 3, s.dims);
    // Only the diagonal is set: spacing 0.5, 0.5, 2 gives axes along x, y and z of those lengths.
    for (int a = 0; a < 3; ++a) s.axis[a][a] = layout.spacing[a];
    s.type = layout.type;
    check_volume_size(path, s.dims);
    const std::string type = sample_name(s.type);
    const std::string dims = dims_text(s.dims);
    const int bpv = sample_bytes(s.type);
    const int64_t need = s.dims[0] * s.dims[1] * s.dims[2] * bpv;

    // Opened without blocking, so that a FIFO is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw scan_error("cannot read '" + path + "': " + std::strerror(errno));
    // From here fclose also closes fd. When fdopen fails the pointer is null and its deleter never
    // runs, so fd is closed by hand below.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(::fdopen(fd, "rb"), std::fclose);
    struct stat st = {};
    if (f == nullptr) {
        ::close(fd);
        throw scan_error("cannot read '" + path + "': " + std::strerror(errno));
    }
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw scan_error("'" + path + "' is " + file_kind(st.st_mode) + ", not a regular file");
    // Compared without adding, since --skip may be any size.
    if (layout.skip > st.st_size || st.st_size - layout.skip != need) {
        // The sum is formed only where it fits in int64_t.
        const std::string needed = layout.skip > INT64_MAX - need
                                       ? "more bytes than a file can have"
                                       : std::to_string(layout.skip + need);
        throw scan_error("'" + path +
                         "' has the wrong size for its dimensions: " + std::to_string(st.st_size) +
                         " bytes, but --skip " + std::to_string(layout.skip) + " and " + dims +
                         " " + type + " voxels need " + needed);
    }
    const char *endian = layout.big_endian ? "big" : "little";
    if (progress) {
        progress("reading " + path + ": " + dims + " voxels of " + type + ", raw, " + endian +
                 "-endian");
    }
    // need / bpv is the voxel count: 100 x 100 x 100 int16 samples ask for 4,000,000 + 1,000,000
    // bytes.
    check_memory(path, 2 * need + need / bpv);
    resize_or_refuse(s.bytes, static_cast<size_t>(need), path);
    // Items of one byte make fread's result a byte count, so a short read shows.
    if (std::fseek(f.get(), static_cast<long>(layout.skip), SEEK_SET) != 0 ||
        std::fread(s.bytes.data(), 1, s.bytes.size(), f.get()) != s.bytes.size()) {
        throw scan_error("cannot read '" + path + "': " + std::strerror(errno));
    }
    to_host_order(s.bytes.data(), static_cast<int64_t>(s.bytes.size()) / bpv, bpv,
                  layout.big_endian);
    s.description = type + ", raw, " + endian + "-endian";
    return s;
}
