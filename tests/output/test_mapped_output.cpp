#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "output/direct_output.h"
#include "output/mapped_output.h"
#include "output/output_file.h"

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 5);
    return s;
}

std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempFile(const std::string &name) {
    return ::testing::TempDir() + "/mapped_output_" + name + "_" + std::to_string(::getpid());
}

// Written through a mapping or through the stream, the file holds what came
// before, the bytes, and what came after, in order.
TEST(MappedOutput, WritesTheBytesInPlaceBetweenTheStreamsWrites) {
    for (const size_t n : {size_t(1000), size_t(4) << 20, (size_t(23) << 20) + 4093}) {
        SCOPED_TRACE(n);
        const std::string path = TempFile("order"), bytes = Pattern(n);
        std::FILE *f = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        // An odd header: the mapping begins mid-page.
        ASSERT_GE(std::fputs("header of 21 bytes..\n", f), 0);
        ASSERT_TRUE(write_bytes(f, bytes.data(), bytes.size()));
        ASSERT_GE(std::fputs("trailer", f), 0);
        ASSERT_EQ(std::fclose(f), 0);
        EXPECT_TRUE(Contents(path) == "header of 21 bytes..\n" + bytes + "trailer");
        std::remove(path.c_str());
    }
}

// The mapping itself, which write_bytes takes where the disk cannot be
// written directly (and so seldom here): the bytes land between the stream's
// writes, the first of them mid-page.
TEST(MappedOutput, TheMappingHoldsTheBytesBetweenTheStreamsWrites) {
    const std::string path = TempFile("mapping"), bytes = Pattern((size_t(5) << 20) + 4093);
    std::FILE *f = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("header of 21 bytes..\n", f), 0);
    {
        mapped_output map;
        const mapped_output::status s = map.open(f, bytes.size());
        ASSERT_NE(s, mapped_output::status::failed) << std::strerror(errno);
        if (s == mapped_output::status::not_mapped) {
            std::fclose(f);
            std::remove(path.c_str());
            GTEST_SKIP() << "this file system cannot reserve room for a mapping";
        }
        std::memcpy(map.data(), bytes.data(), bytes.size());
        ASSERT_TRUE(map.close()) << std::strerror(errno);
    }
    ASSERT_GE(std::fputs("trailer", f), 0);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_TRUE(Contents(path) == "header of 21 bytes..\n" + bytes + "trailer");
    std::remove(path.c_str());
}

// A stream that is no file (a pipe) is written through the stream.
TEST(MappedOutput, APipeIsWrittenThroughTheStream) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string bytes = Pattern(size_t(9) << 20);
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    });
    std::FILE *f = ::fdopen(fds[1], "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(write_bytes(f, bytes.data(), bytes.size()));
    std::fclose(f);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(got == bytes);
}

// With no room for the bytes, nothing is mapped: the write fails with the
// file system's reason and no page fault ever meets a missing block.
TEST(MappedOutput, NoRoomFailsBeforeAnythingIsMapped) {
    const std::string path = TempFile("room");
    std::FILE *f = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    const std::string bytes = Pattern(size_t(8) << 20);
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    void (*was)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    mapped_output map;
    const mapped_output::status s = map.open(f, bytes.size());
    const int err = errno;
    errno = 0;
    const bool written = write_bytes(f, bytes.data(), bytes.size());
    const int write_err = errno;
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, was);
    // Where the file system cannot reserve room at all, the stream finds the limit.
    EXPECT_NE(s, mapped_output::status::mapped);
    if (s == mapped_output::status::failed) {
        EXPECT_EQ(err, EFBIG);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(write_err, EFBIG);
    std::fclose(f);
    std::remove(path.c_str());
}

// Written past the page cache, the bytes land between what the stream wrote
// before (read back into the first block) and what it writes after, whatever
// the header's length and the last part-block; too few to be worth it are
// left to the caller, with nothing written.
TEST(DirectOutput, WritesTheBytesBetweenTheStreamsWrites) {
    const std::string header = "header of 21 bytes..\n";
    for (const size_t n : {size_t(1000), size_t(4) << 20, (size_t(9) << 20) + 4093}) {
        SCOPED_TRACE(n);
        const std::string path = TempFile("direct"), bytes = Pattern(n);
        std::FILE *f = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        ASSERT_GE(std::fputs(header.c_str(), f), 0);
        const direct_write r = write_direct(f, bytes.size(), bytes_fill(bytes.data()), 3);
        ASSERT_NE(r, direct_write::failed) << std::strerror(errno);
        if (r == direct_write::not_direct) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
        }
        ASSERT_GE(std::fputs("trailer", f), 0);
        ASSERT_EQ(std::fclose(f), 0);
        if (n < 4096) {
            EXPECT_EQ(r, direct_write::not_direct);
        }
        EXPECT_TRUE(Contents(path) == header + bytes + "trailer");
        std::remove(path.c_str());
    }
}

// An output written behind the caller's work lands whole after finish(); with
// no room for it, it fails at once, with the file system's reason.
TEST(DirectOutput, APartialFileWrittenBehindLandsWholeOrFailsAtOnce) {
    const std::string path = TempFile("behind"), bytes = Pattern((size_t(6) << 20) + 5);
    std::remove(path.c_str());
    {
        partial_file out;
        ASSERT_TRUE(out.open(path, false)) << out.why();
        ASSERT_GE(std::fputs("head\n", out.stream()), 0);
        ASSERT_TRUE(out.start_writing(bytes.data(), bytes.size())) << out.why();
        ASSERT_TRUE(out.commit()) << out.why();
    }
    EXPECT_TRUE(Contents(path) == "head\n" + bytes);
    std::remove(path.c_str());

    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    void (*was)(int) = ::signal(SIGXFSZ, SIG_IGN);
    partial_file out;
    ASSERT_TRUE(out.open(path, false)) << out.why();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool started = out.start_writing(bytes.data(), bytes.size());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, was);
    EXPECT_FALSE(started);
    EXPECT_EQ(out.why(), "cannot write '" + path + "': File too large");
    EXPECT_FALSE(path_exists(path));
}

}  // namespace
