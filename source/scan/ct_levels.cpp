/*
 * Turns the text a user gives for a surface level into a number, and words it for messages.
 * read_level fills a given_level from a decimal or, failing that, from the table;
 * named_level_refusal then checks a named level against the input's units, which read_level never
 * sees. An empty name marks a plain number throughout.
 */
#include "scan/ct_levels.h"

#include <cctype>
#include <cstdio>

#include "util/decimal.h"
#include "util/lower_case.h"

namespace {

// Six significant digits, for messages only: 300 prints as "300", 1234567 as "1.23457e+06".
std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

}  // namespace

const std::vector<ct_level> &ct_levels() {
    // InVesalius' CT threshold presets give ranges; a surface needs one level,
    // the bottom of the range it should hold, or the middle of the step
    // between two tissues.
    static const std::vector<ct_level> table = {
        {"skin", -500,
         "midway between air (-1000 HU) and soft tissue (0 to 100 HU), inside InVesalius' adult "
         "skin range (-718 to -177 HU)"},
        {"soft-tissue", -30,
         "midway between fat (about -100 HU) and muscle (about 40 HU): InVesalius' adult fat "
         "range ends at -51 HU and its muscle range begins at -5 HU"},
        {"bone", 300,
         "the usual level for bone models: above soft tissue and blood, inside InVesalius' bone "
         "range (226 to 3071 HU)"},
        {"teeth", 1553, "the bottom of InVesalius' adult enamel range (1553 to 2850 HU)"},
    };
    return table;
}

const ct_level *find_ct_level(const std::string &name) {
    const std::string wanted = lower_case(name);
    for (const ct_level &l : ct_levels()) {
        // Only the wanted name is lowered, so a table entry with a capital would never match. The
        // pointer stays valid because the table is static.
        if (wanted == l.name) return &l;
    }
    return nullptr;
}

std::string ct_level_names() {
    std::string text;
    for (const ct_level &l : ct_levels()) text += (text.empty() ? "" : ", ") + std::string(l.name);
    return text;
}

bool read_level(const std::string &text, given_level *out, std::string *why) {
    out->given = text;
    // Cleared first, so that a reused `out` given a number does not keep an earlier level's name.
    out->name.clear();
    if (read_decimal(text, &out->value)) return true;
    if (const ct_level *l = find_ct_level(text)) {
        out->name = l->name;
        out->value = l->hu;
        return true;
    }
    *why = "LEVEL is a number in the input's units or a CT level (" + ct_level_names() +
           "), not '" + text + "'";
    return false;
}

std::string named_level_refusal(const given_level &level, const std::string &units,
                                const std::string &input) {
    // The match is exact: "hu" or empty units refuse a named level.
    if (level.name.empty() || units == "HU") return "";
    return "'" + level.given + "' is a CT level (" + number(level.value) + " HU), and " + input +
           " is not a CT scan in HU" +
           (units.empty() ? " (its values have no unit)" : " (its values are in " + units + ")") +
           ": give LEVEL as a number in its own values";
}

std::string level_words(const given_level &level, const std::string &units) {
    const std::string value = number(level.value) + (units.empty() ? "" : " " + units);
    // "BONE" comes out as "bone" here, the table's spelling, while the refusal quotes it as typed.
    return level.name.empty() ? value : level.name + " (" + value + ")";
}
