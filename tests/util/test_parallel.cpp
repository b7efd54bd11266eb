#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/parallel.h"

namespace {

// A quota's cores, rounded up; none for no quota.
TEST(Parallel, AQuotaGivesItsCoresRoundedUp) {
    const struct {
        int64_t quota, period;
        int cores;
    } cases[] = {
        {-1, 100000, 0},      // v1's "no quota"
        {0, 100000, 0},       // nothing allowed is no quota to go by
        {150000, 0, 0},       // a damaged period
        {50000, 100000, 1},   // half a core still runs one thread
        {100000, 100000, 1},  // exactly one
        {150000, 100000, 2},  // 1.5 cores
        {200000, 100000, 2},  // two
        {1600000, 100000, 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quota_cores(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
    EXPECT_GE(available_cores(), 1);
}

// Every item is in exactly one slab, the slabs in order and numbered from 0,
// however many items and slabs: from one caller, from a job of another loop,
// and from two threads at once.
TEST(Parallel, SlabsCoverTheRangeOnceFromAnyCaller) {
    auto check = [](int64_t count, int64_t most) {
        std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
        const int64_t slabs = slab_count(count, most);
        std::vector<std::atomic<int64_t>> first(static_cast<size_t>(slabs));
        std::atomic<int64_t> calls{0};
        for_slabs(
            count,
            [&](int64_t a, int64_t b, int64_t slab) {
                ++calls;
                first[static_cast<size_t>(slab)] = a;
                for (int64_t i = a; i < b; ++i) ++seen[static_cast<size_t>(i)];
            },
            most);
        EXPECT_EQ(calls, slabs);
        for (int64_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << i;
        for (int64_t s = 1; s < slabs; ++s)
            EXPECT_LE(first[static_cast<size_t>(s - 1)], first[static_cast<size_t>(s)]);
    };
    for (int64_t count : {0, 1, 2, 7, 1000}) {
        for (int64_t most : {0, 1, 3, 64}) {
            SCOPED_TRACE(std::to_string(count) + " items, at most " + std::to_string(most));
            EXPECT_LE(slab_count(count, most), std::max<int64_t>(count, 1));
            if (most > 0) {
                EXPECT_LE(slab_count(count, most), most);
            }
            check(count, most);
        }
    }
    run_on_threads(3, [&](int) { check(100, 4); });
    std::thread other([&] { check(5000, 0); });
    check(5000, 0);
    other.join();
}

// A task behind the caller's work has ended when wait() returns; one at a time.
TEST(Parallel, ABackgroundTaskEndsByTheWait) {
    background_task task;
    std::atomic<bool> done{false};
    EXPECT_FALSE(task.running());
    ASSERT_TRUE(task.start([&] { done = true; }));
    EXPECT_FALSE(task.start([] {}));
    task.wait();
    EXPECT_TRUE(done);
    EXPECT_FALSE(task.running());
    EXPECT_TRUE(task.start([] {}));
}

}  // namespace
