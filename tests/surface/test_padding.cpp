/*
 * Pads a small 3x2x2 volume of each listed sample kind and walks the result, expecting the
 * original bytes inside and the kind's least value in the one-sample layer around them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "surface/padding.h"

namespace {

double ValueOf(sample_kind kind, const unsigned char *p) {
    return sample_value(walk_samples{p, kind, 0}, 0);
}

// Every kind is padded with its least value, the samples kept in place inside.
TEST(Padding, SamplesOfEveryKindSitInsideALayerOfTheirLeastValue) {
    const struct {
        sample_kind kind;
        // For floating kinds this is lowest(), the most negative finite value; min() would be the
        // smallest positive normal one.
        double least;
    } kinds[] = {
        {sample_kind::u8, 0},
        {sample_kind::i8, -128},
        {sample_kind::u16, 0},
        {sample_kind::i16, -32768},
        {sample_kind::f32, std::numeric_limits<float>::lowest()},
        {sample_kind::f64, std::numeric_limits<double>::lowest()},
    };
    const int dims[3] = {3, 2, 2};
    for (const auto &k : kinds) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        const size_t size = sample_kind_bytes(k.kind);
        std::vector<unsigned char> samples(12 * size);
        // Bytes run from 1 to at most 96 (12 doubles), so none wraps and no sample equals its
        // kind's least value.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned char>(i + 1);
        const std::vector<unsigned char> padded =
            pad_samples(walk_samples{samples.data(), k.kind, 0}, dims);
        // Each dimension grows by two; a wrong size must stop the test, since the loops below
        // index by it.
        ASSERT_EQ(padded.size(), 5u * 4 * 4 * size);
        EXPECT_EQ(ValueOf(k.kind, least_sample(k.kind).data()), k.least);
        for (int z = 0; z < 4; ++z) {
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 5; ++x) {
                    const unsigned char *at = &padded[((z * 4 + y) * 5 + x) * size];
                    const bool inside = x >= 1 && x <= 3 && y >= 1 && y <= 2 && z >= 1 && z <= 2;
                    if (inside) {
                        // Undoes the one-sample shift: padded (3, 2, 2), index 53, is source (2,
                        // 1, 1), index 11.
                        const size_t i = ((z - 1) * 2 + (y - 1)) * 3 + (x - 1);
                        EXPECT_EQ(std::memcmp(at, &samples[i * size], size), 0);
                    } else {
                        EXPECT_EQ(ValueOf(k.kind, at), k.least);
                    }
                }
            }
        }
    }
}

}  // namespace
