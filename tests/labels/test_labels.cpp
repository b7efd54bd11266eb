// Label maps, their colour tables and the labels --label picks, against what
// the formats and the tool's words say they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "labels/colour_table.h"
#include "labels/label_map.h"
#include "labels/label_selection.h"

namespace {

// Returns the name of a new file holding text. The caller must unlink it, as nothing here does.
std::string WriteTable(const std::string &text) {
    // An array rather than a pointer to the literal, because mkstemp writes the name it chose over
    // the six X's.
    char path[] = "/tmp/voxsurf-table-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    return path;
}

// One table and the single label looked up in it. rgb is compared only where has_colour is true,
// so cases without a colour leave it at zero.
struct table_case {
    const char *name;
    const char *text;
    const char *format;
    int64_t label;
    const char *label_name;
    bool has_colour;
    uint8_t rgb[3];
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const table_case &c, std::ostream *os) { *os << c.name; }

class ColourTableTest : public testing::TestWithParam<table_case> {};

}  // namespace

// The file is unlinked before the first check, so a failed ASSERT leaves nothing behind in /tmp.
TEST_P(ColourTableTest, EachFormatIsToldByItsContentAndRead) {
    const table_case &c = GetParam();
    const std::string path = WriteTable(c.text);
    const colour_table t = read_colour_table(path);
    ::unlink(path.c_str());
    EXPECT_EQ(t.format, c.format);
    // This has to be an ASSERT: at() on the next line throws when the label is missing.
    ASSERT_TRUE(t.labels.count(c.label));
    const label_style &s = t.labels.at(c.label);
    EXPECT_EQ(s.name, c.label_name);
    EXPECT_EQ(s.has_colour, c.has_colour);
    if (c.has_colour) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(s.rgb[size_t(k)], c.rgb[k]);
    }
}

// The FreeSurfer table is expected to be told as "Slicer", since its rows have the same shape:
// number, name, four numbers. In the plain table the 2001 after a name is not a colour. The
// ITK-SNAP name loses its quotes but keeps its space.
INSTANTIATE_TEST_SUITE_P(
    Formats, ColourTableTest,
    testing::Values(
        table_case{"Slicer",
                   "# Color table file\n0 Background 0 0 0 0\n3 Liver 221 130 101 255\n",
                   "Slicer",
                   3,
                   "Liver",
                   true,
                   {221, 130, 101}},
        table_case{"FreeSurfer",
                   "  0  Unknown   0   0   0   0\n 17  Left-Hippocampus 220 216 20 0\n",
                   "Slicer",
                   17,
                   "Left-Hippocampus",
                   true,
                   {220, 216, 20}},
        table_case{"ITK-SNAP",
                   "# ITK-SNAP Label Description File\n"
                   "    0     0    0    0        0  0  0    \"Clear Label\"\n"
                   "    2   255    0   10        1  1  1    \"Right kidney\"\n",
                   "ITK-SNAP",
                   2,
                   "Right kidney",
                   true,
                   {255, 0, 10}},
        table_case{"plain",
                   "1 Precentral_L 2001\n2 Precentral_R 2002\n",
                   "plain",
                   2,
                   "Precentral_R",
                   false,
                   {0, 0, 0}},
        table_case{"plain, names only", "7\tring\n", "plain", 7, "ring", false, {0, 0, 0}}),
    [](const testing::TestParamInfo<table_case> &i) {
        std::string n = i.param.name;
        // Test names may hold only letters, digits and underscores, and must differ within the
        // suite: "plain, names only" becomes plain__names_only. The cast is needed because isalnum
        // is undefined for negative char values.
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST(ColourTable, ALineOutOfItsTablesFormatIsRefusedWithItsNumber) {
    const std::string path = WriteTable("# head\n1 one 10 20 30 255\n\n2 two 10 20\n");
    try {
        read_colour_table(path);
        ADD_FAILURE() << "read";
    } catch (const table_error &e) {
        EXPECT_NE(std::string(e.what()).find("line 4 of the colour table"), std::string::npos)
            << e.what();
    }
    ::unlink(path.c_str());
    EXPECT_THROW(read_colour_table("/nonexistent/table.txt"), table_error);
}

TEST(Palette, IsTheSameEveryTimeAndKeepsNeighbouringLabelsApart) {
    // Labels 1 to 300 are compared in neighbouring pairs. The distance is the sum of the three
    // channel differences, at most 765, and has to be above 60.
    for (int64_t label = 1; label < 300; ++label) {
        EXPECT_EQ(palette_colour(label), palette_colour(label));
        const auto a = palette_colour(label), b = palette_colour(label + 1);
        int apart = 0;
        for (int k = 0; k < 3; ++k) apart += std::abs(int(a[size_t(k)]) - int(b[size_t(k)]));
        EXPECT_GT(apart, 60) << label;
    }
}

// The inputs are 16-bit codes. For L*, 65535 is 100, so 32768 is very nearly 50. For a* and b*,
// 65535 / 255 gives 257 codes a unit from -128, so 32896 / 257 - 128 = 0. The tolerance of 1
// allows for rounding.
TEST(DicomLab, ConvertsTheStandardsWhiteAndGreyToSrgb) {
    // L* 100, a* = b* = 0 is white; L* 50 is the sRGB grey 119.
    const uint16_t white[3] = {65535, 32896, 32896}, grey[3] = {32768, 32896, 32896};
    for (const uint8_t c : srgb_of_dicom_lab(white)) EXPECT_NEAR(c, 255, 1);
    for (const uint8_t c : srgb_of_dicom_lab(grey)) EXPECT_NEAR(c, 119, 1);
}

// A leading minus is a sign, so -2 is one label, while 10-12 is a range with both ends included.
// Refused are an empty list, an empty item, a word, a range that runs backwards and one with no
// end.
TEST(LabelSelection, ReadsListsAndRangesAndRefusesTheRest) {
    label_selection s;
    std::string why;
    ASSERT_TRUE(read_label_selection("3,5,10-12,-2", &s, &why));
    for (int64_t l : {3, 5, 10, 11, 12, -2}) EXPECT_TRUE(s.picks(l)) << l;
    for (int64_t l : {1, 4, 9, 13, -3, 0}) EXPECT_FALSE(s.picks(l)) << l;
    for (const char *bad : {"", "3,", "a", "5-3", "1,,2", "3-"}) {
        EXPECT_FALSE(read_label_selection(bad, &s, &why)) << bad;
        EXPECT_NE(why.find("--label takes"), std::string::npos);
    }
}

// Values come out ascending and without 0. A voxel's id is its value's index plus one, with 0 kept
// for the background: -7 becomes 1 and 70000 becomes 2. The voxel counts follow the order of the
// values.
TEST(LabelMap, NumbersTheLabelsDenselyAndCountsTheirVoxels) {
    scan_image image;
    image.dims[0] = 4;
    image.dims[1] = 1;
    image.dims[2] = 1;
    image.type = sample_type::i32;
    const int32_t values[4] = {-7, 0, 70000, -7};
    image.bytes.resize(sizeof values);
    std::memcpy(image.bytes.data(), values, sizeof values);
    const label_map m = labels_of_image(image, "'map'", 2);
    EXPECT_EQ(m.values, (std::vector<int64_t>{-7, 70000}));
    EXPECT_EQ(m.voxels, (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(m.ids, (std::vector<uint32_t>{1, 0, 2, 1}));
    // Floats are labels when they are whole, after the slope.
    image.type = sample_type::f32;
    // Four floats fill the same 16 bytes as the four integers, so the buffer keeps its size. With
    // slope 2, 1.5 becomes 3 and 3 becomes 6; with slope 1, 1.5 stays a fraction and the map is
    // refused.
    const float floats[4] = {1.5f, 0, 3, 1.5f};
    std::memcpy(image.bytes.data(), floats, sizeof floats);
    image.slope = 2;
    EXPECT_EQ(labels_of_image(image, "'map'", 1).values, (std::vector<int64_t>{3, 6}));
    image.slope = 1;
    EXPECT_THROW(labels_of_image(image, "'map'", 1), label_error);
}

TEST(LabelMap, RefusesMoreLabelsThanItCanSurfaceAndGridsTooLargeToNumber) {
    scan_image image;
    image.dims[0] = 70000;
    image.dims[1] = image.dims[2] = 1;
    image.type = sample_type::u32;
    image.bytes.resize(70000 * 4);
    // Each voxel gets its own index as its label, which makes 69999 distinct labels besides 0.
    for (uint32_t i = 0; i < 70000; ++i) std::memcpy(image.bytes.data() + 4 * i, &i, 4);
    try {
        labels_of_image(image, "'many'", 3);
        ADD_FAILURE() << "read";
    } catch (const label_error &e) {
        EXPECT_NE(std::string(e.what()).find("more than 65535 distinct labels"), std::string::npos);
    }
    // 1291^3 corners is past 2^31: refused before any voxel is read.
    const int dims[3] = {1290, 1290, 1290};
    // The voxels alone, 1290^3 = 2146689000, would still fit below 2^31 = 2147483648; the corners,
    // 1291^3 = 2151685171, do not. The null pointer means that the test also fails if a voxel is
    // read first.
    EXPECT_THROW(labels_of_bytes(nullptr, dims, "'big'", 1), label_error);
}
