// The DICOM reader's series and stacks: the headers grouped into series,
// series split into stacks (echoes, phases), the stack to read chosen, its
// slices checked and ordered, and where its voxels lie.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "scan/dicom_parse.h"
#include "util/dvec3.h"

namespace dicom {

struct stack {
    std::string modality, description, stack;
    int64_t series_number = 0;
    std::vector<slice_header> slices;
    int64_t voxels() const {
        int64_t n = 0;
        for (const slice_header &s : slices) n += s.columns * s.rows;
        return n;
    }
};

// The images among the headers, grouped by series (files without a series
// UID are each their own), in the order met.  Counts what is left out:
// unreadable files (the first named in `skipped_note`) and files without
// pixel data.
std::vector<stack> group_series(std::vector<slice_header> &headers, const std::string &name,
                                std::string *skipped_note);

// A series whose images share positions (echoes, phases) split into stacks by
// echo and temporal position, and only such a series; ordered by series number.
std::vector<stack> split_stacks(const std::vector<stack> &series);

// The stacks to try, in turn: the one `series` names (from 1; 0 for none), or
// all by size, the largest first; several are listed first.
std::vector<size_t> stack_candidates(const std::vector<stack> &stacks, int series,
                                     const std::string &name,
                                     const std::function<void(const std::string &)> &say);

// How one slice follows the one before: the distance between them along
// their normal, and the offset in their plane that comes with each millimetre
// of it (in patient coordinates, LPS): zero but for a tilted gantry, whose
// slices step along the table while their plane is tilted.
struct slice_step {
    double distance = 1;
    dvec3 shear{0, 0, 0};
};

// Refuses a stack that cannot be read as one volume, with the reason; sorts it
// and returns how its slices step, fitted over the whole stack: a tilted
// gantry's constant shear is taken, one that changes along the stack refused.
// `all_read` is false when files of the folder could not be read: a gap is
// then not blamed on the data alone.
slice_step check_stack(stack *s, std::vector<std::string> *notes, bool all_read = true);

// Where the voxels lie, in RAS millimetres, from the first slice and the
// step between slices: for a tilted gantry, through the sheared slice axis.
void place(const slice_header &first, const slice_step &step, scan_image *out);

}  // namespace dicom
