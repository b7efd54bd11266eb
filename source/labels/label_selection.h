// The labels --label picks: a list such as "3", "3,5,10-12" or "-2".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct label_selection {
    std::vector<std::pair<int64_t, int64_t>> ranges;  // each first..last, inclusive
    bool picks(int64_t label) const;
};

// Reads `text`; false, with *why, for anything that is not a comma-separated
// list of whole numbers and ranges A-B with A <= B.
bool read_label_selection(const std::string &text, label_selection *out, std::string *why);
