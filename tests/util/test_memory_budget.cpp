// Sizes as users give them, and the memory the process may use.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/memory_budget.h"

namespace {

// Suffixes are powers of 1024 in either case, with an optional trailing b, and fractions may
// scale: 1.5g is 1.5 * 2^30, or 3 << 29. A total under one byte is refused, as 0.4 shows.
TEST(MemoryBudget, SizesReadAsGivenAndOthersRefused) {
    const struct {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"4096", true, 4096},
        {"64K", true, 64 << 10},
        {"64kb", true, 64 << 10},
        {"512M", true, 512ull << 20},
        {"1.5g", true, 3ull << 29},
        {"2T", true, 2ull << 40},
        {"7B", true, 7},
        {"0", false, 0},
        {"0.4", false, 0},
        {"-1", false, 0},
        {"12Q", false, 0},
        {"K", false, 0},
        {"1.5.5G", false, 0},
        {"1G ", false, 0},
        {"", false, 0},
        {"1e30", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 0;
        EXPECT_EQ(read_memory_size(c.text, &bytes), c.ok);
        // A refused text promises nothing about the output, so the 0 in those rows is filler.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// The least of the limits, less an eighth; "max" and unreadable levels are
// no limit.
TEST(MemoryBudget, TheLeastLimitLessItsMarginIsAvailable) {
    const uint64_t g = uint64_t(1) << 30;
    EXPECT_EQ(least_memory({}, 0, 8 * g), 7 * g);
    EXPECT_EQ(least_memory({"max", "", std::to_string(2 * g)}, 0, 8 * g), 2 * g - g / 4);
    // The level, just under 2^63, exceeds both other limits, so the second argument's 4g wins and
    // loses g/2.
    EXPECT_EQ(least_memory({"9223372036854771712"}, 4 * g, 8 * g), 4 * g - g / 2);
    EXPECT_EQ(least_memory({std::to_string(g), std::to_string(3 * g)}, 0, 0), g - g / 8);
    // With no limit from any source the answer is 0, meaning unknown rather than none left.
    EXPECT_EQ(least_memory({"max"}, 0, 0), 0u);
    EXPECT_GT(memory_available(), 0u);
}

}  // namespace
