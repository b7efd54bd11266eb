#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scan/scan_samples.h"

namespace {

// Two samples of `type` whose stored values are 3 and -2 (or 250 unsigned).
template <class T>
scan_image Image(sample_type type, double slope, double inter) {
    scan_image image;
    image.dims[0] = 2;
    image.dims[1] = image.dims[2] = 1;
    image.type = type;
    const T values[2] = {static_cast<T>(3), static_cast<T>(-2)};
    image.bytes.resize(sizeof values);
    std::memcpy(image.bytes.data(), values, sizeof values);
    image.slope = slope;
    image.inter = inter;
    return image;
}

// Whether the walk sees sample i above its level.
bool Above(const scan_samples &s, int i) {
    return sample_value(s.walk, static_cast<size_t>(i)) > s.walk.level;
}

// Each type is walked in its own kind where the walk reads it, else as
// doubles; whatever the rescale, the samples the walk sees above the level are
// those whose data values are above it.
TEST(ScanSamples, TheWalkSeesAboveTheLevelWhatTheDataValuesAre) {
    const struct {
        const char *name;
        scan_image image;
        sample_kind kind;
    } cases[] = {
        {"uint8", Image<uint8_t>(sample_type::u8, 1, 0), sample_kind::u8},
        {"int8 rescaled", Image<int8_t>(sample_type::i8, 2, -1), sample_kind::i8},
        {"uint16", Image<uint16_t>(sample_type::u16, 1, 0), sample_kind::u16},
        {"int16, CT's rescale", Image<int16_t>(sample_type::i16, 1, -1024), sample_kind::i16},
        {"float32", Image<float>(sample_type::f32, 0.5, 0), sample_kind::f32},
        {"int32 as doubles", Image<int32_t>(sample_type::i32, 1, 0), sample_kind::f64},
        {"float64", Image<double>(sample_type::f64, 1, 0), sample_kind::f64},
        {"int16, negative slope", Image<int16_t>(sample_type::i16, -1, 0), sample_kind::f64},
        {"uint8, zero slope", Image<uint8_t>(sample_type::u8, 0, 5), sample_kind::f64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (double level : {-1500.0, -3.5, 0.0, 2.0, 4.0}) {
            scan_image image = c.image;
            std::vector<double> data;
            for_each_sample(image, [&](int64_t, auto v) {
                data.push_back(static_cast<double>(v) * image.slope + image.inter);
            });
            const scan_samples s = take_scan_samples(&image, level, "scan");
            EXPECT_EQ(s.walk.kind, c.kind);
            for (int i = 0; i < 2; ++i) EXPECT_EQ(Above(s, i), data[i] > level) << level;
        }
    }
}

// 64-bit integers are refused by name: a double cannot hold them exactly.
TEST(ScanSamples, SixtyFourBitIntegersAreRefused) {
    for (sample_type t : {sample_type::u64, sample_type::i64}) {
        scan_image image = Image<int64_t>(t, 1, 0);
        try {
            take_scan_samples(&image, 0, "big.nii");
            ADD_FAILURE() << "taken";
        } catch (const scan_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      "'big.nii' holds " + std::string(sample_name(t)) +
                          " samples, which a double cannot hold exactly; voxsurf-mesh does not "
                          "read them");
        }
    }
}

}  // namespace
