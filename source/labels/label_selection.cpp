/*
 * Parses a label list into inclusive ranges and tests labels against them. read_label_selection
 * splits the text at commas and stores a single label as a range of one; picks then tries the
 * ranges in turn, so they may overlap and come in any order.
 */
#include "labels/label_selection.h"

#include <sstream>

namespace {

// A whole number, maybe negative, all of `s`.
bool whole(const std::string &s, int64_t *out) {
    size_t at = s.size() > 1 && s[0] == '-' ? 1 : 0;
    // At most 12 digits, so v cannot overflow; a lone "-" fails the digit test.
    if (at == s.size() || s.size() - at > 12) return false;
    int64_t v = 0;
    for (; at < s.size(); ++at) {
        if (s[at] < '0' || s[at] > '9') return false;
        v = v * 10 + (s[at] - '0');
    }
    *out = s[0] == '-' ? -v : v;
    return true;
}

}  // namespace

bool label_selection::picks(int64_t label) const {
    for (const auto &[first, last] : ranges) {
        if (label >= first && label <= last) return true;
    }
    return false;
}

bool read_label_selection(const std::string &text, label_selection *out, std::string *why) {
    out->ranges.clear();
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // A range's dash is the first one after its first character.
        const size_t dash = item.find('-', 1);
        int64_t first = 0, last = 0;
        // -5--2 splits at index 2 into -5 and -2, while -2 alone has no such dash and is one
        // label.
        const bool ok = dash == std::string::npos
                            ? whole(item, &first) && (last = first, true)
                            : whole(item.substr(0, dash), &first) &&
                                  whole(item.substr(dash + 1), &last) && first <= last;
        if (!ok) {
            *why = "--label takes labels and ranges such as 3,5,10-12, not '" + text + "'";
            return false;
        }
        out->ranges.emplace_back(first, last);
    }
    // getline yields no item after a final comma, so that is tested here. The test for no ranges
    // comes first because back() needs a non-empty text.
    if (out->ranges.empty() || text.back() == ',') {
        *why = "--label takes labels and ranges such as 3,5,10-12, not '" + text + "'";
        return false;
    }
    return true;
}
