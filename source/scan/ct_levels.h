// Named levels for CT, in Hounsfield units: what a user means by "bone" or
// "skin" when asking for a surface, with where each value comes from.
#pragma once

#include <string>
#include <vector>

struct ct_level {
    const char *name;    // "bone"
    double hu;           // the level: the surface holds the voxels above it
    const char *source;  // why this value, for the README and --help
};

// The table, in rising order of HU.
const std::vector<ct_level> &ct_levels();

// The entry named `name` (in any case), or nullptr.
const ct_level *find_ct_level(const std::string &name);

// The names, "bone, skin, ...", for messages.
std::string ct_level_names();

// A level as the user gave it: a number in the input's own units, or a name
// from the table.  `name` is empty for a number.
struct given_level {
    std::string given;  // as typed
    std::string name;   // the table's name, for a named level
    double value = 0;   // the number, or the name's HU
};

// Reads `text` as a level; false, with `why`, when it is neither a number nor
// a name from the table.
bool read_level(const std::string &text, given_level *out, std::string *why);

// Why a named level cannot be taken on an input whose values are in `units`
// ("HU" for CT); "" when it can (or the level is a number).  `input` is the
// input as the message names it.
std::string named_level_refusal(const given_level &level, const std::string &units,
                                const std::string &input);

// "bone (300 HU)" for a named level, "300 HU" or "128" for a number.
std::string level_words(const given_level &level, const std::string &units);
