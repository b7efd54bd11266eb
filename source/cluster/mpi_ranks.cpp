/*
 * Carries the rank interface over MPI_COMM_WORLD. The constructor starts MPI and stores this
 * process's rank and the sizes that later calls use. gather is collective: reports are flattened
 * to bytes, exchanged, and rebuilt in rank order on each rank. pass_up talks to the neighbouring
 * ranks alone, point to point. Both need MPI running, so they must come before finish, which the
 * destructor also calls.
 */
#include "cluster/mpi_ranks.h"

#include <mpi.h>

#include <cstring>

#include "util/check.h"

namespace {

// A report as bytes: status, text, counts, numbers, each sized.
void put(std::vector<char> &to, const void *p, size_t n) {
    if (n == 0) return;
    const char *c = static_cast<const char *>(p);
    to.insert(to.end(), c, c + n);
}

// A 32-byte header (status and three sizes, 8 bytes each), then the three payloads: the text "bad"
// with one count and no numbers makes 32 + 3 + 8 = 43 bytes. Values keep their in-memory form, and
// unpacked must read them in this same order.
std::vector<char> packed(const rank_report &r) {
    std::vector<char> b;
    const int64_t status = r.status;
    const uint64_t sizes[3] = {r.text.size(), r.counts.size(), r.numbers.size()};
    put(b, &status, sizeof status);
    put(b, sizes, sizeof sizes);
    put(b, r.text.data(), r.text.size());
    put(b, r.counts.data(), r.counts.size() * sizeof(uint64_t));
    put(b, r.numbers.data(), r.numbers.size() * sizeof(double));
    return b;
}

rank_report unpacked(const char *p, size_t n) {
    rank_report r;
    int64_t status = 0;
    uint64_t sizes[3] = {};
    VOXSURF_CHECK(n >= sizeof status + sizeof sizes);
    std::memcpy(&status, p, sizeof status);
    std::memcpy(sizes, p + sizeof status, sizeof sizes);
    p += sizeof status + sizeof sizes;
    // The sizes must account for all n bytes before they are used to copy, so a report cut short
    // stops here.
    VOXSURF_CHECK(n == sizeof status + sizeof sizes + sizes[0] + 8 * sizes[1] + 8 * sizes[2]);
    r.status = static_cast<int>(status);
    r.text.assign(p, sizes[0]);
    p += sizes[0];
    r.counts.resize(sizes[1]);
    // The text can have any length, so p may not be aligned for 8-byte values: they are copied,
    // not read through a cast.
    if (sizes[1] > 0) std::memcpy(r.counts.data(), p, 8 * sizes[1]);
    p += 8 * sizes[1];
    r.numbers.resize(sizes[2]);
    if (sizes[2] > 0) std::memcpy(r.numbers.data(), p, 8 * sizes[2]);
    return r;
}

constexpr int kPlaneTag = 1;

}  // namespace

#ifdef VOXSURF_SANITIZED
// Open MPI keeps allocations to the end that it never frees, many of them in
// components it has unloaded by then, where no suppression can name them:
// leak checking is off in this program, every other check of the sanitizers on.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

mpi_ranks::mpi_ranks(int *argc, char ***argv) {
    int provided = 0;
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &node);
    MPI_Comm_size(node, &node_size_);
    MPI_Comm_free(&node);
}

mpi_ranks::~mpi_ranks() { finish(0); }

void mpi_ranks::finish(int) {
    // MPI may be finalised once, so a call after the first, such as the destructor's, does
    // nothing.
    if (finished_) return;
    finished_ = true;
    MPI_Finalize();
}

std::vector<rank_report> mpi_ranks::gather(const rank_report &mine) {
    const std::vector<char> bytes = packed(mine);
    const int n = static_cast<int>(bytes.size());
    std::vector<int> sizes(size_), at(size_ + 1, 0);
    MPI_Allgather(&n, 1, MPI_INT, sizes.data(), 1, MPI_INT, MPI_COMM_WORLD);
    // Lengths 40, 32 and 50 give the offsets 0, 40 and 72 and the total 122.
    for (int r = 0; r < size_; ++r) at[r + 1] = at[r] + sizes[r];
    std::vector<char> all(static_cast<size_t>(at[size_]));
    MPI_Allgatherv(bytes.data(), n, MPI_CHAR, all.data(), sizes.data(), at.data(), MPI_CHAR,
                   MPI_COMM_WORLD);
    std::vector<rank_report> reports;
    for (int r = 0; r < size_; ++r)
        reports.push_back(unpacked(all.data() + at[r], static_cast<size_t>(sizes[r])));
    return reports;
}

std::vector<plane_vertex> mpi_ranks::pass_up(const std::vector<plane_vertex> &mine, bool passes) {
    // As words: x, y and the number's two halves.
    auto send = [&](const std::vector<plane_vertex> &v) {
        if (rank_ + 1 >= size_) return;
        std::vector<uint32_t> words;
        words.reserve(4 * v.size());
        for (const plane_vertex &p : v) {
            words.insert(words.end(), {p.x, p.y, static_cast<uint32_t>(p.id),
                                       static_cast<uint32_t>(p.id >> 32)});
        }
        // Sent even when v is empty, since the rank above waits for one message.
        MPI_Send(words.data(), static_cast<int>(words.size()), MPI_UINT32_T, rank_ + 1, kPlaneTag,
                 MPI_COMM_WORLD);
    };
    auto receive = [&] {
        std::vector<plane_vertex> v;
        if (rank_ == 0) return v;
        MPI_Status status;
        // Waits for the message without taking it, so that its length can size the buffer.
        MPI_Probe(rank_ - 1, kPlaneTag, MPI_COMM_WORLD, &status);
        int n = 0;
        MPI_Get_count(&status, MPI_UINT32_T, &n);
        std::vector<uint32_t> words(static_cast<size_t>(n));
        MPI_Recv(words.data(), n, MPI_UINT32_T, rank_ - 1, kPlaneTag, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        for (size_t i = 0; i + 3 < words.size(); i += 4)
            v.push_back({words[i], words[i + 1], words[i + 2] | uint64_t(words[i + 3]) << 32});
        return v;
    };
    // A rank with a part sends first, so that the chain never waits on
    // itself; one without passes on what comes from below.
    if (passes) {
        std::vector<plane_vertex> below = receive();
        send(below);
        return below;
    }
    // A send may block until it is received; the top rank sends nothing and goes straight to its
    // receive, which frees the ranks below in turn.
    send(mine);
    return receive();
}
