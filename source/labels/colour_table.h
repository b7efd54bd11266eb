// Names and colours of labels: the colour tables that come beside label maps,
// told apart by their content, and a fixed palette for labels without one.
//  - 3D Slicer's and FreeSurfer's: "index name r g b a";
//  - ITK-SNAP's label description: "IDX R G B A VIS MSH "LABEL"";
//  - plain "index name [anything]", as atlases ship their names.
// Lines that are empty or start with '#' are comments in all of them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

struct table_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct label_style {
    std::string name;
    std::array<uint8_t, 3> rgb{};
    bool has_colour = false;
};

struct colour_table {
    std::string format;  // "Slicer", "ITK-SNAP" or "plain", as the reading line says
    std::map<int64_t, label_style> labels;
};

// Reads the table at `path`.  Throws table_error naming the line and the
// file for a line that is none of the formats, or for a file that cannot be
// read.
colour_table read_colour_table(const std::string &path);

// The table beside a label map, if one is there: the input's name with
// ".gz" dropped and ".txt" added, then with ".nii" or ".nii.gz" dropped and
// ".txt" or ".ctbl" added.  "" when none is a regular file.
std::string table_beside(const std::string &input);

// The palette's colour of `label`: hues a golden angle apart, so that
// neighbouring numbers differ, in three tiers of lightness; the same on
// every run.
std::array<uint8_t, 3> palette_colour(int64_t label);

// DICOM's scaled CIELab (L, a and b each 0 to 65535, as a Segmentation's
// RecommendedDisplayCIELabValue), with D65 white, as sRGB.
std::array<uint8_t, 3> srgb_of_dicom_lab(const uint16_t lab[3]);
