#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "output/output_file.h"

namespace {

char ByteAt(uint64_t at) { return static_cast<char>((at * 7919) >> 5); }

std::string Pattern(size_t n, uint64_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = ByteAt(from + i);
    return s;
}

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

std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempFile(const std::string &name) {
    return ::testing::TempDir() + "/output_file_" + name + "_" + std::to_string(::getpid());
}

// A file size limit of `bytes` while it lives, with SIGXFSZ ignored, as
// `ulimit -f` sets it.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        was_ = ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, was_);
    }

  private:
    struct rlimit old_;
    void (*was_)(int);
};

// Writes run r of `lengths` on a thread of its own, in pieces of changing
// size, each byte at its place, after a header of 84 bytes.  Says which runs
// were written whole.
std::vector<bool> WriteRuns(output_writer *out, const std::vector<size_t> &lengths) {
    const char header[84] = {'h'};
    out->write(header, sizeof header, 0);
    std::vector<std::thread> threads;
    std::vector<char> whole(lengths.size(), false);
    uint64_t at = sizeof header;
    for (size_t r = 0; r < lengths.size(); ++r) {
        threads.emplace_back([out, at, n = lengths[r], r, &whole] {
            output_run run(out, at);
            for (uint64_t i = 0, k = r; i < n; ++k) {
                const size_t piece =
                    std::min<uint64_t>(n - i, 1 + (k * 577) % output_run::kMostRoom);
                char *to = run.room(piece);
                if (run.failed()) return;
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
// pieces; the writer says where the bytes end.
TEST(OutputWriter, RunsOfEveryLengthOnThreadsOfTheirOwnLandAtTheirPlaces) {
    const std::vector<size_t> lengths = {0,
                                         1,
                                         50,
                                         4095,
                                         4096,
                                         4097,
                                         12288,
                                         100000,
                                         kPieceBytes - 7,
                                         0,
                                         kPieceBytes + 4096 + 13,
                                         3,
                                         3 * kPieceBytes + 5};
    uint64_t total = 84;
    for (size_t n : lengths) total += n;
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    output_writer out(fd);
    EXPECT_EQ(WriteRuns(&out, lengths), std::vector<bool>(lengths.size(), true));
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.end(), total);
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
TEST(OutputWriter, AFailedWriteStopsTheRunsAndIsSaid) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    output_writer out(fd);
    EXPECT_EQ(WriteRuns(&out, {3 * kPieceBytes, 2 * kPieceBytes}), std::vector<bool>(2, false));
    EXPECT_EQ(out.error(), ENOSPC);
    errno = 0;
    const char byte = 0;
    EXPECT_FALSE(out.write(&byte, 1, 0));
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

// Filled or copied, on one thread or several, the bytes land at their place
// after what was written before: fewer than a piece, pieces that end within
// the last, and many pieces on more threads than pieces.
TEST(OutputWriter, FilledAndCopiedBytesLandAtTheirPlaceOnAnyThreadCount) {
    const std::string head = "header of 21 bytes..\n";
    for (const size_t n : {size_t(1000), kPieceBytes, 23 * kPieceBytes + 4093}) {
        for (int threads : {1, 3, 64}) {
            for (bool filled : {false, true}) {
                SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(threads) + " threads" +
                             (filled ? ", filled" : ", copied"));
                const std::string bytes = Pattern(n, head.size());
                std::FILE *f = std::tmpfile();
                ASSERT_NE(f, nullptr);
                output_writer out(fileno(f));
                ASSERT_TRUE(out.reserve(head.size() + n));
                ASSERT_TRUE(out.write(head.data(), head.size(), 0));
                const bool ok = filled ? write_filled(
                                             out, head.size(), n,
                                             [&](uint64_t first, size_t k, char *to) {
                                                 ASSERT_LE(first + k, n);
                                                 std::memcpy(to, bytes.data() + first, k);
                                             },
                                             threads)
                                       : write_bytes(out, head.size(), bytes.data(), n, threads);
                EXPECT_TRUE(ok);
                EXPECT_EQ(out.end(), head.size() + n);
                EXPECT_TRUE(Contents(fileno(f)) == head + bytes);
                std::fclose(f);
            }
        }
    }
}

// With no room for the file, reserving it fails with the file system's
// reason, before anything is written; a writer that cannot write says why.
TEST(OutputWriter, NoRoomFailsAtTheReservation) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    output_writer out(fileno(f));
    {
        FileSizeLimit limit(1 << 20);
        errno = 0;
        EXPECT_FALSE(out.reserve(8 << 20));
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(out.error(), EFBIG);
    EXPECT_EQ(Contents(fileno(f)), "");
    std::fclose(f);
}

// An output written behind the caller's work lands whole after finish(); a
// write of it that fails fails the finish, with the reason, and nothing lands.
TEST(PartialFile, BytesWrittenBehindLandWholeOrNotAtAll) {
    const std::string path = TempFile("behind"), head = "head\n";
    const std::string bytes = Pattern(6 * kPieceBytes + 5);
    std::remove(path.c_str());
    {
        partial_file out;
        ASSERT_TRUE(out.open(path, false)) << out.why();
        ASSERT_TRUE(out.writer().reserve(head.size() + bytes.size()));
        ASSERT_TRUE(out.writer().write(head.data(), head.size(), 0));
        ASSERT_TRUE(out.start_writing(bytes.data(), bytes.size(), head.size())) << out.why();
        ASSERT_TRUE(out.commit()) << out.why();
    }
    EXPECT_TRUE(Contents(path) == head + bytes);
    std::remove(path.c_str());

    partial_file out;
    ASSERT_TRUE(out.open(path, false)) << out.why();
    {
        // Room is not reserved here: the writes meet the limit.
        FileSizeLimit limit(1 << 20);
        ASSERT_TRUE(out.start_writing(bytes.data(), bytes.size(), 0)) << out.why();
        EXPECT_FALSE(out.finish());
    }
    EXPECT_EQ(out.why(), "cannot write '" + path + "': File too large");
    EXPECT_FALSE(out.land());
    EXPECT_FALSE(path_exists(path));
}

// Pieces filled on several threads in any order, the last one short, land
// whole; a file whose pieces are not all filled fails at finish() rather
// than waiting, and one given up while its flusher waits goes.
TEST(PartialFile, PiecesWrittenAsTheyAreFilledLandWholeOrNotAtAll) {
    const std::string path = TempFile("pieces");
    std::remove(path.c_str());
    const std::string head = "header\n";
    constexpr size_t kPiece = 100003, kPieces = 37;
    std::vector<char> bytes(kPiece * kPieces - 11);
    {
        partial_file out;
        ASSERT_TRUE(out.open(path, false)) << out.why();
        ASSERT_TRUE(out.writer().reserve(head.size() + bytes.size()));
        ASSERT_TRUE(out.writer().write(head.data(), head.size(), 0));
        ASSERT_TRUE(out.start_writing_pieces(bytes.data(), bytes.size(), head.size(), kPiece));
        std::vector<std::thread> fillers;
        for (size_t t = 0; t < 3; ++t) {
            fillers.emplace_back([&, t] {
                // From the end, so that pieces come before the ones ahead of them.
                for (size_t k = kPieces - 1 - t; k < kPieces; k -= 3) {
                    const size_t end = std::min(bytes.size(), (k + 1) * kPiece);
                    for (size_t i = k * kPiece; i < end; ++i) bytes[i] = char(i * 7 + i / 251);
                    out.ready(k);
                    if (k < 3) break;
                }
            });
        }
        for (std::thread &f : fillers) f.join();
        ASSERT_TRUE(out.commit()) << out.why();
    }
    EXPECT_TRUE(Contents(path) == head + std::string(bytes.begin(), bytes.end()));
    std::remove(path.c_str());

    {
        partial_file out;
        ASSERT_TRUE(out.open(path, false)) << out.why();
        ASSERT_TRUE(out.start_writing_pieces(bytes.data(), bytes.size(), 0, kPiece));
        out.ready(1);
        EXPECT_FALSE(out.finish());
        EXPECT_EQ(out.why(), "cannot write '" + path + "': " + std::strerror(ECANCELED));
        EXPECT_FALSE(out.land());
    }
    EXPECT_FALSE(path_exists(path));
    {
        partial_file out;
        ASSERT_TRUE(out.open(path, false)) << out.why();
        ASSERT_TRUE(out.start_writing_pieces(bytes.data(), bytes.size(), 0, kPiece));
    }
    EXPECT_FALSE(path_exists(path));
}

}  // namespace
