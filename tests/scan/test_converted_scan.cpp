// How data values become bytes, over the whole range of double.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scan/converted_scan.h"
#include "scan/scan_front_end.h"

namespace {

// A span beyond double's range maps like any other, never all to 0.
TEST(ValueMapping, SpansBeyondDoublesRangeMapAndReadBack) {
    value_mapping m;
    m.lo = -1.7e308;
    m.hi = 1.7e308;
    EXPECT_EQ(m.byte_of(m.lo), 0);
    EXPECT_EQ(m.byte_of(0), 128);  // half way: 127.5 rounds up
    EXPECT_EQ(m.byte_of(m.hi), 255);
    EXPECT_NE(m.text().find("(1.333e+306 per step)"), std::string::npos) << m.text();
    EXPECT_DOUBLE_EQ(m.value_at(255), m.hi);
    const iso_match t = match_iso(m, 0);
    EXPECT_EQ(t.iso, 128);
    EXPECT_GT(t.from, 0);
    EXPECT_EQ(m.byte_of(std::nextafter(t.from, -INFINITY)), 128);
}

}  // namespace
