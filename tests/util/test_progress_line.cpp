// The progress line, on a clock the test moves: what it says, and when.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/progress_line.h"

namespace {

// What was written to `f` since it was opened.
std::string Written(std::FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

struct Step {
    double at;       // seconds from the start
    uint64_t units;  // done then
};

// Off a terminal: nothing in the first second, then one line at each tenth
// crossed, with the time left at the rate so far.
TEST(ProgressLine, OffATerminalSaysEachTenthOnceAfterTheFirstSecond) {
    std::FILE *f = std::tmpfile();
    double now = 0;
    {
        progress_line line("extracting", 100, f, false, [&] { return now; });
        for (const Step &s :
             std::vector<Step>{{0.5, 30}, {1.5, 5}, {2.0, 3}, {3.0, 22}, {4.0, 40}}) {
            now = s.at;
            line.advance(s.units);
        }
    }
    EXPECT_EQ(Written(f),
              "  extracting: 35%, about 3 s left\n"  // 1.5 s for 35: 65 more in 2.8 s
              "  extracting: 60%, about 2 s left\n"  // 38% said nothing: still in the third tenth
              "  extracting: 100%\n");
    std::fclose(f);
}

// On a terminal: rewritten in place at most once a second, and ended at 100%.
TEST(ProgressLine, OnATerminalRewritesAtMostOnceASecondAndEndsAllDone) {
    std::FILE *f = std::tmpfile();
    double now = 0;
    {
        progress_line line("extracting", 10, f, true, [&] { return now; });
        for (const Step &s : std::vector<Step>{{0.9, 1}, {1.0, 1}, {1.5, 1}, {2.2, 1}, {2.4, 1}}) {
            now = s.at;
            line.advance(s.units);
        }
    }
    const std::string text = Written(f);
    EXPECT_EQ(text,
              "\r  extracting: 20%, about 4 s left"
              "\r  extracting: 40%, about 4 s left"
              "\r  extracting: 100%               \n");
    std::fclose(f);
}

// A run done within its first second says nothing, on a terminal or not.
TEST(ProgressLine, AShortRunSaysNothing) {
    for (bool terminal : {false, true}) {
        std::FILE *f = std::tmpfile();
        double now = 0;
        {
            progress_line line("extracting", 4, f, terminal, [&] { return now; });
            for (int i = 0; i < 4; ++i) {
                now += 0.2;
                line.advance();
            }
        }
        EXPECT_EQ(Written(f), "") << terminal;
        std::fclose(f);
    }
}

// Threads that advance it together: each tenth is said once, in order.
TEST(ProgressLine, ThreadsAdvancingTogetherSayEachTenthOnce) {
    std::FILE *f = std::tmpfile();
    {
        // Started at 0, and 2 s on for every advance.
        std::atomic<bool> started{false};
        progress_line line("extracting", 1000, f, false,
                           [&started] { return started.exchange(true) ? 2.0 : 0.0; });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&line] {
                for (int i = 0; i < 250; ++i) line.advance();
            });
        }
        for (std::thread &t : threads) t.join();
    }
    const std::string text = Written(f);
    std::vector<int> tenths;
    for (size_t at = text.find("extracting: "); at != std::string::npos;
         at = text.find("extracting: ", at + 1)) {
        tenths.push_back(std::stoi(text.substr(at + 12)) / 10);
    }
    EXPECT_EQ(tenths, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << text;
    std::fclose(f);
}

}  // namespace
