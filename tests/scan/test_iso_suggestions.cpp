// The suggested iso-values: Otsu's threshold and the percentiles.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "scan/iso_suggestions.h"

namespace {

// Two populations, at 40 and 200, with a few voxels between: Otsu splits
// them between the two, and the percentiles fall inside the foreground.
TEST(IsoSuggestions, OtsuSplitsTwoPopulationsAndPercentilesCountTheForeground) {
    byte_histogram h{};
    h[0] = 100000;  // background
    h[40] = 3000;
    h[41] = 1000;
    h[120] = 10;
    h[200] = 1000;
    h[201] = 1000;
    // Every split keeps each population whole.
    const int k = otsu_threshold(h);
    EXPECT_TRUE(k == 0 || k == 41 || (k >= 120 && k < 200)) << k;
    h[0] = 0;
    EXPECT_GE(otsu_threshold(h), 41);
    EXPECT_LT(otsu_threshold(h), 200);
    // 6010 voxels above 0: 3000 at 40, then 1000 at 41, 10 at 120, 1000 at 200,
    // 1000 at 201.  Half of them lie at or below 41, three quarters at or below
    // 200, nine tenths at or below 201.
    const std::vector<iso_suggestion> s = suggest_isos(h);
    ASSERT_EQ(s.size(), 4u);  // no background: both of Otsu's thresholds are one
    std::map<std::string, int> iso;
    for (const iso_suggestion &x : s) iso[x.name] = x.iso;
    EXPECT_EQ(iso["50th percentile"], 41);
    EXPECT_EQ(iso["75th percentile"], 200);
    EXPECT_EQ(iso["90th percentile"], 201);
    EXPECT_EQ(iso["Otsu's threshold"], otsu_threshold(h));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end(),
                               [](const auto &a, const auto &b) { return a.iso < b.iso; }));
    // Above a background of its own (CT's air): the percentiles count only
    // what lies above it.
    byte_histogram ct{};
    ct[3] = 1000000;  // air and its noise
    ct[5] = 1000;
    ct[130] = 3000;  // soft tissue
    ct[200] = 1000;  // bone
    // None is the air itself, though Otsu's split over all voxels lies in it.
    EXPECT_LE(otsu_threshold(ct), 60);
    std::set<int> isos;
    for (const iso_suggestion &x : suggest_isos(ct, 60, "-500 HU")) {
        EXPECT_GT(x.iso, 60) << x.name;
        if (x.name.find("above") != std::string::npos) {
            EXPECT_EQ(x.name, "Otsu's threshold above -500 HU");
        }
        isos.insert(x.iso);
    }
    EXPECT_TRUE(isos.count(130) && isos.count(200));
    // A constant volume has nothing to split.
    byte_histogram flat{};
    flat[7] = 10;
    EXPECT_EQ(otsu_threshold(flat), 0);
    // A brain on a background of 0, whose split over all voxels is 0: not
    // suggested, nor is anything else at the background.
    byte_histogram brain{};
    brain[0] = 5000000;
    brain[100] = 2000;
    brain[101] = 2000;
    ASSERT_EQ(otsu_threshold(brain), 0);
    for (const iso_suggestion &x : suggest_isos(brain)) EXPECT_GT(x.iso, 0) << x.name;
}

// Named levels join the found ones by iso-value, and keep their place at a
// byte they share with one.
TEST(IsoSuggestions, NamedLevelsJoinTheFoundOnes) {
    const std::vector<iso_suggestion> found = {{"Otsu's threshold", 90}, {"50th percentile", 140}};
    iso_suggestion bone{"bone", 140, true, 300};
    iso_suggestion skin{"skin", 40, true, -500};
    const std::vector<iso_suggestion> s = with_named_levels(found, {bone, skin});
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "skin");
    EXPECT_EQ(s[1].name, "Otsu's threshold");
    EXPECT_EQ(s[2].name, "bone");
    EXPECT_TRUE(s[2].has_level);
    EXPECT_EQ(s[2].level, 300);
}

}  // namespace
