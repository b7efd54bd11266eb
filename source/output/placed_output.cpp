#include "output/placed_output.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "output/direct_output.h"

namespace {

constexpr size_t kPiece = size_t(1) << 20;  // what a run formats before writing it

// The walking thread's buffer, kept from one run to the next.
char *ThreadBuffer() {
    static thread_local std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPiece]);
    return buffer.get();
}

}  // namespace

bool placed_output::Fail(int error) {
    int none = 0;
    error_.compare_exchange_strong(none, error != 0 ? error : EIO);
    errno = error_.load();
    return false;
}

bool placed_output::write(const void *data, size_t n, uint64_t at) {
    if (error() != 0) return Fail(error());
    if (!write_at(fd_, data, n, at)) return Fail(errno);
    // Only a start: the file is durable at the fsync, which then waits for
    // less.  A file system that cannot start it just leaves it to the fsync.
    ::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    return true;
}

placed_run::placed_run(placed_output *out, uint64_t at)
    : out_(out), buffer_(ThreadBuffer()), capacity_(buffer_ ? kPiece : 0), at_(at) {
    if (!buffer_) out_->Fail(ENOMEM);
}

bool placed_run::Flush() {
    if (out_->error() != 0) return false;
    const bool ok = used_ == 0 || out_->write(buffer_, used_, at_);
    at_ += used_;
    used_ = 0;
    return ok;
}
