#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output/direct_output.h"
#include "output/placed_output.h"

namespace {

char ByteAt(uint64_t at) { return static_cast<char>((at * 7919) >> 5); }

std::string Contents(int fd) {
    std::string bytes;
    char piece[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, piece, sizeof piece, at);
        if (n <= 0) return bytes;
        bytes.append(piece, static_cast<size_t>(n));
        at += n;
    }
}

// Whether the file system under `fd` takes direct writes at all.
bool TakesDirect(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return false;
    ::fcntl(fd, F_SETFL, flags);
    return true;
}

// Writes run r of `lengths` on a thread of its own, in pieces of changing
// size, each byte at its place, after a header of 84 bytes.  Says which runs
// were written whole.
std::vector<bool> WriteRuns(placed_output *out, const std::vector<size_t> &lengths) {
    const char header[84] = {'h'};
    out->write(header, sizeof header, 0);
    std::vector<std::thread> threads;
    std::vector<char> whole(lengths.size(), false);
    uint64_t at = sizeof header;
    for (size_t r = 0; r < lengths.size(); ++r) {
        threads.emplace_back([out, at, n = lengths[r], r, &whole] {
            placed_run run(out, at);
            for (uint64_t i = 0, k = r; i < n; ++k) {
                const size_t piece =
                    std::min<uint64_t>(n - i, 1 + (k * 577) % placed_run::kMostRoom);
                char *to = run.room(piece);
                if (!to) return;
                for (size_t b = 0; b < piece; ++b) to[b] = ByteAt(at + i + b);
                i += piece;
            }
            whole[r] = run.end();
        });
        at += lengths[r];
    }
    for (std::thread &t : threads) t.join();
    return std::vector<bool>(whole.begin(), whole.end());
}

// Runs of every length, written side by side on several threads, land at
// their places: those that share a block, those within one block, those of
// several pieces.  A large output goes straight to the disk where its file
// system takes that; either way the file keeps its flags.
TEST(PlacedOutput, RunsOfEveryLengthOnThreadsOfTheirOwnLandAtTheirPlaces) {
    const std::vector<size_t> large = {0,
                                       1,
                                       50,
                                       4095,
                                       4096,
                                       4097,
                                       12288,
                                       100000,
                                       (size_t(1) << 20) - 7,
                                       0,
                                       (size_t(1) << 20) + 4096 + 13,
                                       3,
                                       (size_t(3) << 20) + 5};
    const std::vector<size_t> small = {10, 4096, 70000, 1, 5000};
    for (const std::vector<size_t> *lengths : {&large, &small}) {
        uint64_t total = 84;
        for (size_t n : *lengths) total += n;
        SCOPED_TRACE(total);
        std::FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        const int fd = fileno(f);
        const int flags = ::fcntl(fd, F_GETFL);
        {
            placed_output out(fd, total);
            EXPECT_EQ(out.direct(), total >= kLeastDirectBytes && TakesDirect(fd));
            EXPECT_EQ(WriteRuns(&out, *lengths), std::vector<bool>(lengths->size(), true));
            ASSERT_TRUE(out.finish()) << std::strerror(errno);
        }
        EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
        const std::string written = Contents(fd);
        std::fclose(f);
        ASSERT_EQ(written.size(), total);
        EXPECT_EQ(written[0], 'h');
        EXPECT_EQ(written.compare(1, 83, std::string(83, '\0')), 0);
        uint64_t wrong = 0;
        for (uint64_t at = 84; at < total; ++at) wrong += written[at] != ByteAt(at);
        EXPECT_EQ(wrong, 0u);
    }
}

// A write that fails stops every run and is said once, with its cause.
TEST(PlacedOutput, AFailedWriteStopsTheRunsAndIsSaid) {
    for (uint64_t total : {uint64_t(100000), uint64_t(16) << 20}) {
        SCOPED_TRACE(total);
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        placed_output out(fd, total);
        const std::vector<size_t> lengths = {static_cast<size_t>(total / 2),
                                             static_cast<size_t>(total / 2 - 84)};
        EXPECT_EQ(WriteRuns(&out, lengths), std::vector<bool>(2, false));
        EXPECT_EQ(out.error(), ENOSPC);
        errno = 0;
        EXPECT_FALSE(out.finish());
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
}

}  // namespace
