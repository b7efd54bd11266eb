#include "output/placed_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output/direct_output.h"

namespace {

constexpr size_t kPiece = size_t(1) << 20;  // what a run formats before writing it
// The leftover of a part-block stays at the front after a piece is written.
constexpr size_t kBuffer = kPiece + kDirectAlign;

uint64_t BlockFloor(uint64_t at) { return at / kDirectAlign * kDirectAlign; }
uint64_t BlockCeiling(uint64_t at) { return BlockFloor(at + kDirectAlign - 1); }

// The walking thread's buffer, kept from one run to the next.
char *ThreadBuffer() {
    static thread_local std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::aligned_alloc(kDirectAlign, kBuffer)), &std::free);
    return buffer.get();
}

}  // namespace

placed_output::placed_output(int fd, uint64_t bytes) : fd_(fd) {
    if (bytes < kLeastDirectBytes) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return;
    flags_ = flags;
    direct_ = true;
}

placed_output::~placed_output() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
}

bool placed_output::Fail(int error) {
    int none = 0;
    error_.compare_exchange_strong(none, error != 0 ? error : EIO);
    return false;
}

bool placed_output::write(const void *data, size_t n, uint64_t at) {
    if (error() != 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Not a direct write: kept for the end while the file takes those.
    if (direct()) {
        Keep(static_cast<const char *>(data), n, at);
        return true;
    }
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Fail(w < 0 ? errno : ENOSPC);
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

void placed_output::Keep(const char *data, size_t n, uint64_t at) {
    if (n == 0) return;
    kept_.push_back({at, std::vector<char>(data, data + n)});
}

bool placed_output::WriteBlocks(const char *data, size_t n, uint64_t at) {
    while (n > 0 && direct()) {
        const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        // A file system that takes the flag but not the write, or a write cut
        // off a block's end: the rest goes through the page cache.
        const bool refused = w < 0 && errno == EINVAL;
        if (refused || (w > 0 && static_cast<uint64_t>(w) % kDirectAlign != 0)) {
            if (w > 0) {
                data += w;
                n -= static_cast<size_t>(w);
                at += static_cast<uint64_t>(w);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (direct()) {
                if (::fcntl(fd_, F_SETFL, flags_) != 0) return Fail(errno);
                flags_ = -1;
                direct_ = false;
                // What was kept can go now, as the rest will.
                for (const Kept &k : kept_) {
                    for (size_t done = 0; done < k.bytes.size();) {
                        const ssize_t kw =
                            ::pwrite(fd_, k.bytes.data() + done, k.bytes.size() - done,
                                     static_cast<off_t>(k.at + done));
                        if (kw < 0 && errno == EINTR) continue;
                        if (kw <= 0) return Fail(kw < 0 ? errno : ENOSPC);
                        done += static_cast<size_t>(kw);
                    }
                }
                kept_.clear();
            }
            break;
        }
        if (w <= 0) return Fail(w < 0 ? errno : ENOSPC);
        data += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return n == 0 || write(data, n, at);
}

bool placed_output::finish() {
    if (!finished_) {
        finished_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (flags_ >= 0 && ::fcntl(fd_, F_SETFL, flags_) != 0) Fail(errno);
        flags_ = -1;
        direct_ = false;
    }
    std::vector<Kept> kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kept.swap(kept_);
    }
    for (const Kept &k : kept) {
        if (!write(k.bytes.data(), k.bytes.size(), k.at)) break;
    }
    if (error() != 0) {
        errno = error();
        return false;
    }
    return true;
}

placed_run::placed_run(placed_output *out, uint64_t at)
    : out_(out), buffer_(ThreadBuffer()), capacity_(buffer_ ? kBuffer : 0), from_(at), end_(at) {
    if (!buffer_) out_->Fail(ENOMEM);
    // Direct, a block's start sits at an aligned place of the buffer.
    block_ = out_->direct() ? BlockFloor(at) : at;
}

bool placed_run::Flush(bool last) {
    if (out_->error() != 0) return false;
    const char *at_block = buffer_;  // the file's byte block_
    if (!out_->direct()) {
        const bool ok =
            end_ == from_ || out_->write(at_block + (from_ - block_), end_ - from_, from_);
        block_ = from_ = end_;
        return ok;
    }
    const uint64_t lo = BlockCeiling(from_), hi = BlockFloor(end_);
    if (hi <= lo) {
        // No whole block yet: only the last bytes of a run can be so few.
        {
            std::lock_guard<std::mutex> lock(out_->mutex_);
            out_->Keep(at_block + (from_ - block_), end_ - from_, from_);
        }
        block_ = BlockFloor(end_);
        from_ = end_;
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(out_->mutex_);
        out_->Keep(at_block + (from_ - block_), lo - from_, from_);
        if (last) out_->Keep(at_block + (hi - block_), end_ - hi, hi);
    }
    if (!out_->WriteBlocks(at_block + (lo - block_), hi - lo, lo)) return false;
    if (!last) std::memmove(buffer_, at_block + (hi - block_), end_ - hi);
    block_ = hi;
    from_ = last ? end_ : hi;
    return true;
}
