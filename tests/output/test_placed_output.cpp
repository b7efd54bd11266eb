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
// their places: those that share a page, those within one, those of several
// pieces.
TEST(PlacedOutput, RunsOfEveryLengthOnThreadsOfTheirOwnLandAtTheirPlaces) {
    const std::vector<size_t> lengths = {0,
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
    uint64_t total = 84;
    for (size_t n : lengths) total += n;
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    placed_output out(fd);
    EXPECT_EQ(WriteRuns(&out, lengths), std::vector<bool>(lengths.size(), true));
    EXPECT_EQ(out.error(), 0);
    const std::string written = Contents(fd);
    std::fclose(f);
    ASSERT_EQ(written.size(), total);
    EXPECT_EQ(written[0], 'h');
    EXPECT_EQ(written.compare(1, 83, std::string(83, '\0')), 0);
    uint64_t wrong = 0;
    for (uint64_t at = 84; at < total; ++at) wrong += written[at] != ByteAt(at);
    EXPECT_EQ(wrong, 0u);
}

// A write that fails stops every run and is said, with its cause.
TEST(PlacedOutput, AFailedWriteStopsTheRunsAndIsSaid) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    placed_output out(fd);
    EXPECT_EQ(WriteRuns(&out, {size_t(3) << 20, size_t(2) << 20}), std::vector<bool>(2, false));
    EXPECT_EQ(out.error(), ENOSPC);
    errno = 0;
    const char byte = 0;
    EXPECT_FALSE(out.write(&byte, 1, 0));
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

}  // namespace
