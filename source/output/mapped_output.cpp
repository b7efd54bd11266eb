/*
 * Puts a long run of bytes into an output file by the first way that works. write_filled reserves
 * room, then tries a direct write, then a shared mapping, and last buffered pieces through the
 * stream; a refusal moves on to the next way, a failure ends the call. A mapping is used in the
 * order open, fill through data(), close, and it is close that moves the stream past the bytes.
 */
#include "output/mapped_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "output/direct_output.h"
#include "output/output_file.h"
#include "util/slabs.h"

namespace {

// Fewer bytes are written faster through the stream than mapped.
constexpr uint64_t kLeastMapped = uint64_t(4) << 20;

}  // namespace

mapped_output::~mapped_output() {
    if (map_ != nullptr) ::munmap(map_, map_bytes_);
}

mapped_output::status mapped_output::open(std::FILE *f, uint64_t bytes) {
    // The upper bound keeps the sum of the page offset and `bytes` below from overflowing size_t.
    if (bytes < kLeastMapped || bytes > std::numeric_limits<size_t>::max() / 2) {
        return std::fflush(f) == 0 ? status::not_mapped : status::failed;
    }
    // Room first: only blocks the file system has given can be mapped safely.
    switch (reserve_room(f, bytes)) {
        case file_room::none:
            return status::failed;
        case file_room::unreservable:
            return status::not_mapped;
        case file_room::reserved:
            break;
    }
    const int fd = fileno(f);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets, so the mapping starts early: for position 5000 and
    // 4096-byte pages it starts at 4096, and data_ lies 904 bytes in.
    const off_t start = at / page * page;
    const size_t length = static_cast<size_t>(at - start) + static_cast<size_t>(bytes);
    void *map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    if (map == MAP_FAILED) return status::not_mapped;
    file_ = f;
    map_ = map;
    map_bytes_ = length;
    data_ = static_cast<char *>(map) + (at - start);
    at_ = at;
    bytes_ = bytes;
    return status::mapped;
}

bool mapped_output::close() {
    if (map_ == nullptr) return true;
    ::munmap(map_, map_bytes_);
    map_ = nullptr;
    data_ = nullptr;
    // Stores through the mapping do not move the stream, so it is set to the end of the bytes
    // here.
    return fseeko(file_, static_cast<off_t>(at_ + static_cast<int64_t>(bytes_)), SEEK_SET) == 0;
}

bool write_filled(std::FILE *f, uint64_t n, const direct_fill &fill, int threads) {
    if (reserve_room(f, n) == file_room::none) return false;
    // Past the page cache where the file system allows: the disk takes the
    // bytes as they are written, not at the fsync after.
    switch (write_direct(f, n, fill, threads)) {
        case direct_write::written:
            return true;
        case direct_write::failed:
            return false;
        // A refused direct write may already have put down some blocks, but it leaves the stream's
        // position alone, so the ways below write all `n` bytes again from there; `fill` must
        // therefore give the same bytes when asked twice.
        case direct_write::not_direct:
            break;
    }
    mapped_output map;
    switch (map.open(f, n)) {
        case mapped_output::status::failed:
            return false;
        case mapped_output::status::mapped:
            in_slabs(
                static_cast<int64_t>(n),
                [&](int64_t first, int64_t last, int64_t) {
                    fill(static_cast<uint64_t>(first), static_cast<size_t>(last - first),
                         map.data() + first);
                },
                threads);
            return map.close();
        case mapped_output::status::not_mapped:
            break;
    }
    // Through the stream: pieces filled side by side, written in order.
    constexpr uint64_t kPiece = uint64_t(1) << 20;
    // Rounded up: 2.5 MiB makes three pieces, the last of half a MiB.
    const int64_t pieces = static_cast<int64_t>((n + kPiece - 1) / kPiece);
    const int64_t workers = slab_count(pieces, threads);
    std::vector<std::unique_ptr<char[]>> buffers(static_cast<size_t>(workers));
    for (auto &b : buffers) b.reset(new char[kPiece]);
    for (int64_t round = 0; round < pieces; round += workers) {
        const int64_t now = std::min(workers, pieces - round);
        auto piece = [&](int64_t p) {
            const uint64_t first = static_cast<uint64_t>(round + p) * kPiece;
            return std::make_pair(first, static_cast<size_t>(std::min(kPiece, n - first)));
        };
        in_slabs(
            now,
            [&](int64_t from, int64_t to, int64_t) {
                for (int64_t p = from; p < to; ++p)
                    fill(piece(p).first, piece(p).second, buffers[size_t(p)].get());
            },
            now);
        // Starts once the whole round is filled; the next round reuses the buffers.
        for (int64_t p = 0; p < now; ++p) {
            if (std::fwrite(buffers[size_t(p)].get(), 1, piece(p).second, f) != piece(p).second)
                return false;
        }
    }
    return true;
}

// `data` must stay valid until this returns, as the fill keeps only the pointer.
bool write_bytes(std::FILE *f, const void *data, size_t n, int threads) {
    return write_filled(f, n, bytes_fill(data), threads);
}
