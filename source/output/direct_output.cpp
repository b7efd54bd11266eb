#include "output/direct_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "util/slabs.h"

namespace {

// Direct writes start and end on the disk's blocks and come from memory
// aligned as they are; a page covers the blocks of the disks in use.
constexpr uint64_t kAlign = 4096;
constexpr uint64_t kChunk = uint64_t(1) << 20;  // bytes per write
// Fewer bytes gain nothing from it.
constexpr uint64_t kLeastDirect = uint64_t(4) << 20;

// Writes all `n` bytes at `at`.  False, with errno, when it cannot; or with
// *off_block set when a direct write stopped short off a block's boundary,
// from where no direct write can go on.
bool WriteAll(int fd, const char *p, size_t n, uint64_t at, bool *off_block) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        if (off_block && static_cast<uint64_t>(w) % kAlign != 0 && static_cast<size_t>(w) < n) {
            *off_block = true;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

// write_direct at offset `at` of `fd`.
direct_write WriteDirectAt(int fd, uint64_t at, uint64_t n, const direct_fill &fill, int threads) {
    const uint64_t begin = at / kAlign * kAlign, end = at + n, direct_end = end / kAlign * kAlign;
    if (direct_end <= begin) return direct_write::not_direct;
    // The first block starts with bytes written before: read back now, while
    // reads may still be of any size.
    std::vector<char> head(static_cast<size_t>(at - begin));
    if (!head.empty() && ::pread(fd, head.data(), head.size(), static_cast<off_t>(begin)) !=
                             static_cast<ssize_t>(head.size())) {
        return direct_write::not_direct;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return direct_write::not_direct;

    const int64_t chunks = static_cast<int64_t>((direct_end - begin + kChunk - 1) / kChunk);
    std::atomic<int64_t> next{0};
    std::atomic<bool> refused{false}, failed{false};
    std::atomic<int> error{0};
    in_slabs(
        std::max(1, threads),
        [&](int64_t, int64_t, int64_t) {
            std::unique_ptr<char, decltype(&std::free)> buffer(
                static_cast<char *>(std::aligned_alloc(kAlign, kChunk)), &std::free);
            if (!buffer) {
                error = ENOMEM;
                failed = true;
                return;
            }
            // Chunks in turn from a shared counter: the disk's queue stays full
            // while the threads fill the next.
            for (int64_t c; !refused && !failed && (c = next++) < chunks;) {
                const uint64_t from = begin + static_cast<uint64_t>(c) * kChunk;
                const uint64_t to = std::min(from + kChunk, direct_end);
                char *b = buffer.get();
                uint64_t filled_from = from;
                if (from < at) {
                    std::memcpy(b, head.data(), head.size());
                    filled_from = at;
                }
                fill(filled_from - at, static_cast<size_t>(to - filled_from),
                     b + (filled_from - from));
                bool off_block = false;
                if (!WriteAll(fd, b, static_cast<size_t>(to - from), from, &off_block)) {
                    if (off_block || errno == EINVAL) {
                        refused = true;  // not writable so here: the caller's way
                    } else {
                        error = errno;
                        failed = true;
                    }
                }
            }
        },
        std::max(1, threads));
    if (::fcntl(fd, F_SETFL, flags) != 0 && !failed) {
        error = errno;
        failed = true;
    }
    if (failed) {
        errno = error;
        return direct_write::failed;
    }
    if (refused) return direct_write::not_direct;
    // The last part-block, through the page cache.
    std::vector<char> tail(static_cast<size_t>(end - direct_end));
    if (!tail.empty()) fill(direct_end - at, tail.size(), tail.data());
    if (!write_at(fd, tail.data(), tail.size(), direct_end)) return direct_write::failed;
    return direct_write::written;
}

}  // namespace

direct_write write_direct(std::FILE *f, uint64_t n, const direct_fill &fill, int threads) {
    if (n < kLeastDirect || std::fflush(f) != 0) return direct_write::not_direct;
    const off_t at = ftello(f);
    if (at < 0) return direct_write::not_direct;
    const int workers =
        threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const direct_write r = WriteDirectAt(fileno(f), static_cast<uint64_t>(at), n, fill, workers);
    if (r == direct_write::written && fseeko(f, at + static_cast<off_t>(n), SEEK_SET) != 0)
        return direct_write::failed;
    return r;
}

direct_fill bytes_fill(const void *data) {
    const char *bytes = static_cast<const char *>(data);
    return [bytes](uint64_t first, size_t n, char *to) { std::memcpy(to, bytes + first, n); };
}

bool write_at(int fd, const void *data, size_t n, uint64_t at) {
    return WriteAll(fd, static_cast<const char *>(data), n, at, nullptr);
}
